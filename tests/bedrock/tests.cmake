if(VEMO_TOOLS_WITH_BEDROCK)
  vemo_add_test(bedrock_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/bedrock_agentcore_sandbox_test.cpp
    LIBS vemo_tools::bedrock vemo_test_http_server)
  vemo_add_test(bedrock_peer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/bedrock_agentcore_sandbox_peer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bedrock_agentcore_sandbox_hostile_test.cpp
    LIBS vemo_tools::bedrock LABELS peer TIMEOUT 300)
else()
  vemo_add_test(bedrock_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/bedrock_disabled_test.cpp
    LIBS vemo_tools::bedrock)
endif()
if(VEMO_TOOLS_WITH_BEDROCK)
  vemo_threads_tests(bedrock_tests BedrockSandboxTest.ConcurrentFirstCallsShareOneStartAndWaitForTheInstall
    BedrockSandboxTest.TerminateDuringTheStartLeavesNoSessionBehind)
endif()
