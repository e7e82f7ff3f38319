# vemo_tools::interpreter: the code interpreters and the execute-code tool.
file(GLOB vemo_interpreter_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_interpreter/*.cpp
  ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_interpreter/tools/*.cpp)
vemo_add_library(vemo_tools_interpreter ALIAS interpreter
  SOURCES ${vemo_interpreter_sources}
  PUBLIC_DEPS vemo_tools::core vemo_tools::vemo_inference vemo_tools::langchain
  PRIVATE_DEPS vemo_tools::vemo_core vemo_tools::support)
