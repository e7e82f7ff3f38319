# The OpenSandbox backend's tests join the OpenSandbox layer's executables (declared before this
# file): the failure tables on the in-process fake, and one run end to end against the local service.
if(VEMO_TOOLS_WITH_OPENSANDBOX)
  target_sources(opensandbox_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/opensandbox_sandbox_test.cpp)
  target_link_libraries(opensandbox_tests PRIVATE vemo_tools::opensandbox)
  target_sources(opensandbox_peer_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/opensandbox_sandbox_peer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/opensandbox_sandbox_hostile_test.cpp)
  target_link_libraries(opensandbox_peer_tests PRIVATE vemo_tools::opensandbox)
else()
  vemo_add_test(opensandbox_disabled_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/opensandbox_disabled_test.cpp
    LIBS vemo_tools::opensandbox)
endif()
