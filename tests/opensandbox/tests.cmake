if(VEMO_TOOLS_WITH_OPENSANDBOX)
  vemo_add_test(opensandbox_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_test.cpp
    LIBS vemo_tools::sdk_opensandbox vemo_tools::vemo_core)
endif()
