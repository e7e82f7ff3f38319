# vemo_tools::bedrock: the Bedrock AgentCore sandbox backend, on the AWS layer. With
# VEMO_TOOLS_WITH_BEDROCK=OFF the target is built without the AWS layer and the backend's
# constructor throws support::ImportError naming the option.
option(VEMO_TOOLS_WITH_BEDROCK "Build Bedrock AgentCore support (the sandbox backend on the AWS layer)" ON)
vemo_optional_component(bedrock VEMO_TOOLS_WITH_BEDROCK)

vemo_add_library(vemo_tools_bedrock ALIAS bedrock
  SOURCES ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.cpp
  PUBLIC_DEPS vemo_tools::core)
if(VEMO_TOOLS_WITH_BEDROCK)
  target_link_libraries(vemo_tools_bedrock PUBLIC vemo_tools::aws)
endif()
target_compile_definitions(vemo_tools_bedrock PRIVATE VEMO_TOOLS_WITH_BEDROCK=$<BOOL:${VEMO_TOOLS_WITH_BEDROCK}>)
