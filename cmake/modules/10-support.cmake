# vemo_tools::support: helpers every module uses.
file(GLOB vemo_support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/support/*.cpp)
vemo_add_library(vemo_tools_support ALIAS support
  SOURCES ${vemo_support_sources}
  PUBLIC_DEPS Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
  PRIVATE_DEPS OpenSSL::Crypto simdjson::simdjson)
