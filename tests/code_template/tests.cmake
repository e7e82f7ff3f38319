set(vemo_code_template_tests
  ${CMAKE_CURRENT_LIST_DIR}/models_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_builder_test.cpp)
if(VEMO_TOOLS_WITH_E2B)
  list(APPEND vemo_code_template_tests ${CMAKE_CURRENT_LIST_DIR}/e2b_template_builder_test.cpp)
else()
  list(APPEND vemo_code_template_tests ${CMAKE_CURRENT_LIST_DIR}/e2b_disabled_test.cpp)
endif()
vemo_add_test(code_template_tests SOURCES ${vemo_code_template_tests}
  LIBS vemo_tools::templates vemo_tools::e2b_templates)
