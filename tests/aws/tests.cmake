file(GLOB vemo_aws_unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
list(FILTER vemo_aws_unit_tests EXCLUDE REGEX "_peer_test\\.cpp$")
vemo_add_test(aws_tests SOURCES ${vemo_aws_unit_tests} LIBS vemo_tools::aws vemo_test_http_server)
vemo_add_test(aws_peer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/agentcore_peer_test.cpp
  LIBS vemo_tools::aws LABELS peer TIMEOUT 300)
vemo_threads_tests(aws_tests AwsThreads.ConcurrentCallsOnAFourThreadPool)
