# The OpenSandbox template builder's tests join the OpenSandbox layer's executables (declared before
# this file): the step and outcome tables on the in-process fake, and the build end to end against
# the local service.
if(VEMO_TOOLS_WITH_OPENSANDBOX)
  target_sources(opensandbox_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/opensandbox_template_builder_test.cpp)
  target_link_libraries(opensandbox_tests PRIVATE vemo_tools::opensandbox_templates vemo_tools::aws)
  target_sources(opensandbox_peer_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/opensandbox_template_peer_test.cpp)
  target_link_libraries(opensandbox_peer_tests PRIVATE vemo_tools::opensandbox_templates)
else()
  target_sources(opensandbox_disabled_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/opensandbox_template_disabled_test.cpp)
  target_link_libraries(opensandbox_disabled_tests PRIVATE vemo_tools::opensandbox_templates)
endif()
