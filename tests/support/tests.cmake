file(GLOB vemo_support_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
vemo_add_test(support_tests SOURCES ${vemo_support_tests} LIBS vemo_tools::support)
