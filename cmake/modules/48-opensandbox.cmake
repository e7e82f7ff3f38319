# vemo_tools::opensandbox: the OpenSandbox sandbox backend and the snapshot lookup by name, on the
# OpenSandbox layer. With VEMO_TOOLS_WITH_OPENSANDBOX=OFF the layer is not built and the backend's
# entry points throw support::ImportError naming the option.
set(vemo_opensandbox_dir ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_sandbox)
if(VEMO_TOOLS_WITH_OPENSANDBOX)
  vemo_add_library(vemo_tools_opensandbox ALIAS opensandbox
    SOURCES ${vemo_opensandbox_dir}/opensandbox_snapshots.cpp ${vemo_opensandbox_dir}/opensandbox_sandbox.cpp
    PUBLIC_DEPS vemo_tools::core vemo_tools::sdk_opensandbox)
else()
  vemo_add_library(vemo_tools_opensandbox ALIAS opensandbox
    SOURCES ${vemo_opensandbox_dir}/opensandbox_disabled.cpp
    PUBLIC_DEPS vemo_tools::core)
endif()
