if(VEMO_TOOLS_WITH_OPENSANDBOX)
  vemo_add_test(opensandbox_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_test.cpp
    LIBS vemo_tools::sdk_opensandbox vemo_tools::vemo_core)
  vemo_add_test(opensandbox_peer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_peer_test.cpp
    LIBS vemo_tools::sdk_opensandbox vemo_tools::vemo_core LABELS peer TIMEOUT 180)
  vemo_threads_tests(opensandbox_peer_tests OpenSandboxPeer.ConcurrentCallsOnAFourThreadIoContext)
endif()
