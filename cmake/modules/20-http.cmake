# vemo_tools::http: the HTTP/1.1 client (Beast + OpenSSL) every wire client uses.
file(GLOB vemo_http_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/sdk/http/*.cpp)
vemo_add_library(vemo_tools_http ALIAS http
  SOURCES ${vemo_http_sources}
  PUBLIC_DEPS vemo_tools::support OpenSSL::SSL OpenSSL::Crypto)
