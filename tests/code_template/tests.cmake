set(vemo_code_template_tests
  ${CMAKE_CURRENT_LIST_DIR}/models_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_builder_test.cpp)
set(vemo_code_template_libs vemo_tools::templates)
if(VEMO_TOOLS_WITH_E2B)
  list(APPEND vemo_code_template_tests ${CMAKE_CURRENT_LIST_DIR}/e2b_template_builder_test.cpp)
  list(APPEND vemo_code_template_libs vemo_tools::e2b_templates)
endif()
vemo_add_test(code_template_tests SOURCES ${vemo_code_template_tests} LIBS ${vemo_code_template_libs})
