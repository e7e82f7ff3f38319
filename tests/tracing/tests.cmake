file(GLOB vemo_tracing_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
vemo_add_test(tracing_tests SOURCES ${vemo_tracing_tests}
  LIBS vemo_tools::core vemo_tools::otel vemo_tools::support)
