# vemo_tools::otel: the trace API that spans go through, with its in-memory recorder for tests.
file(GLOB vemo_otel_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/sdk/otel/*.cpp)
vemo_add_library(vemo_tools_otel ALIAS otel
  SOURCES ${vemo_otel_sources}
  PRIVATE_DEPS vemo_tools::support)
