# vemo_tools::langchain: structured tools, the tool exception, the tool factory and blobs.
file(GLOB vemo_langchain_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/sdk/langchain/*.cpp)
vemo_add_library(vemo_tools_langchain ALIAS langchain
  SOURCES ${vemo_langchain_sources}
  PUBLIC_DEPS vemo_tools::support)
