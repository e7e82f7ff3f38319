# vemo_tools::aws: the AWS client layer (SigV4, credentials, event stream, AgentCore code
# interpreter, ECR authorization) on the HTTP client.
file(GLOB vemo_aws_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/sdk/aws/*.cpp)
vemo_add_library(vemo_tools_aws ALIAS aws
  SOURCES ${vemo_aws_sources}
  PUBLIC_DEPS vemo_tools::http vemo_tools::support
  PRIVATE_DEPS OpenSSL::Crypto)
