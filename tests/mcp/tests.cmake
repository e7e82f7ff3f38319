vemo_add_test(mcp_unit_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/types_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sse_parser_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp
  LIBS vemo_tools::mcp vemo_tools::mcp_langchain vemo_tools::vemo_core)
vemo_add_test(mcp_peer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/stdio_test.cpp ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_peer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cpp
  LIBS vemo_tools::mcp vemo_tools::mcp_langchain vemo_tools::http vemo_tools::vemo_core vemo_test_http_server LABELS peer
  TIMEOUT 180)
vemo_threads_tests(mcp_peer_tests McpConcurrency.HundredCallsFromFourThreads)
