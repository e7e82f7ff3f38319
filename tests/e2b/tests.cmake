if(VEMO_TOOLS_WITH_E2B)
  file(GLOB vemo_e2b_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  vemo_add_test(e2b_tests SOURCES ${vemo_e2b_tests}
    LIBS vemo_tools::e2b vemo_test_http_server)
endif()
