# The host application's layers: logging (vemo_core) and model-invocation types (vemo_inference).
file(GLOB vemo_host_core_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_core/*.cpp)
vemo_add_library(vemo_core ALIAS vemo_core
  SOURCES ${vemo_host_core_sources}
  PUBLIC_DEPS nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_DEPS vemo_tools::support)

file(GLOB vemo_host_inference_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_inference/*.cpp)
vemo_add_library(vemo_inference ALIAS vemo_inference
  SOURCES ${vemo_host_inference_sources}
  PUBLIC_DEPS vemo_tools::langchain Boost::headers nlohmann_json::nlohmann_json
  PRIVATE_DEPS vemo_tools::support)
