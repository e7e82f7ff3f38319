file(GLOB vemo_host_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
vemo_add_test(host_tests SOURCES ${vemo_host_tests}
  LIBS vemo_tools::vemo_core vemo_tools::vemo_inference vemo_tools::support)
