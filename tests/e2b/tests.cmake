if(VEMO_TOOLS_WITH_E2B)
  file(GLOB vemo_e2b_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  list(FILTER vemo_e2b_tests EXCLUDE REGEX "/wire[^/]*_test\\.cpp$")
  vemo_add_test(e2b_tests SOURCES ${vemo_e2b_tests}
    LIBS vemo_tools::e2b vemo_test_http_server)

  # The wire clients against the local E2B service, end to end, and the official SDKs against it.
  file(GLOB vemo_e2b_wire_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/wire*_test.cpp)
  vemo_add_test(e2b_wire_tests SOURCES ${vemo_e2b_wire_tests}
    LIBS vemo_tools::e2b vemo_test_http_server LABELS peer TIMEOUT 180)
  vemo_threads_tests(e2b_wire_tests WireTest.SessionsRunOnStrandsOfAThreadPool)
endif()
