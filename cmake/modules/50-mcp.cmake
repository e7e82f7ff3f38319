# vemo_tools::sdk_mcp: the MCP protocol (client sessions over stdio, SSE and streamable HTTP).
# vemo_tools::mcp: server configurations, sessions, tool and resource listings and the client.
# vemo_tools::mcp_langchain: the client whose tools and resources are LangChain tools and blobs.
file(GLOB vemo_sdk_mcp_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/sdk/mcp/*.cpp)
vemo_add_library(vemo_tools_sdk_mcp ALIAS sdk_mcp
  SOURCES ${vemo_sdk_mcp_sources}
  PUBLIC_DEPS vemo_tools::support
  PRIVATE_DEPS vemo_tools::http vemo_tools::vemo_core)

file(GLOB vemo_mcp_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/mcp/client/*.cpp)
vemo_add_library(vemo_tools_mcp ALIAS mcp
  SOURCES ${vemo_mcp_sources}
  PUBLIC_DEPS vemo_tools::sdk_mcp vemo_tools::support
  PRIVATE_DEPS vemo_tools::vemo_core)

file(GLOB vemo_mcp_langchain_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/mcp/client/langchain/*.cpp)
vemo_add_library(vemo_tools_mcp_langchain ALIAS mcp_langchain
  SOURCES ${vemo_mcp_langchain_sources}
  PUBLIC_DEPS vemo_tools::mcp vemo_tools::langchain)
