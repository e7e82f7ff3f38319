# vemo_tools::core: the sandbox core (errors, tracing hooks, records, constants, contracts, utilities).
# Backends and template modules live in the same folders but belong to targets of their own.
file(GLOB vemo_core_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/*.cpp)
foreach(f models constants utils base_sandbox code_interpreter_sandbox)
  list(APPEND vemo_core_sources ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_sandbox/${f}.cpp)
endforeach()
vemo_add_library(vemo_tools_core ALIAS core
  SOURCES ${vemo_core_sources}
  PUBLIC_DEPS vemo_tools::support vemo_tools::vemo_core vemo_tools::vemo_inference vemo_tools::otel)
