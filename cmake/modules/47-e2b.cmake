# vemo_tools::e2b: the E2B sandbox backend, on the E2B layer, the E2B template builder and the HTTP
# client (for signed-URL downloads). Built only with VEMO_TOOLS_WITH_E2B.
if(VEMO_TOOLS_WITH_E2B)
  vemo_add_library(vemo_tools_e2b ALIAS e2b
    SOURCES ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.cpp
    PUBLIC_DEPS vemo_tools::core vemo_tools::sdk_e2b vemo_tools::e2b_templates vemo_tools::http)
endif()
