# vemo_tools::run_python: the deprecated run-python backend, Python in WebAssembly inside a local
# MCP server process. With VEMO_TOOLS_WITH_RUN_PYTHON=OFF its factory throws support::ImportError
# naming the option.
option(VEMO_TOOLS_WITH_RUN_PYTHON "Build the deprecated run-python sandbox backend (a local MCP server process)" ON)
vemo_optional_component(run_python VEMO_TOOLS_WITH_RUN_PYTHON)

vemo_add_library(vemo_tools_run_python ALIAS run_python
  SOURCES ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.cpp
  PUBLIC_DEPS vemo_tools::core)
target_compile_definitions(vemo_tools_run_python PRIVATE VEMO_TOOLS_WITH_RUN_PYTHON=$<BOOL:${VEMO_TOOLS_WITH_RUN_PYTHON}>)
