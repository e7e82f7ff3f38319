file(GLOB vemo_core_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
vemo_add_test(core_tests SOURCES ${vemo_core_tests} LIBS vemo_tools::core)
