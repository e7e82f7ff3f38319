# vemo_tools::sdk_opensandbox: the OpenSandbox layer (its interface, the wire client over the shared
# HTTP client, and the blocking calls of the template builder). Built only with
# VEMO_TOOLS_WITH_OPENSANDBOX; not part of vemo_tools::core.
option(VEMO_TOOLS_WITH_OPENSANDBOX "Build OpenSandbox support (the OpenSandbox layer, backend and template builder)" ON)
foreach(component sdk_opensandbox opensandbox)
  vemo_optional_component(${component} VEMO_TOOLS_WITH_OPENSANDBOX)
endforeach()

if(VEMO_TOOLS_WITH_OPENSANDBOX AND NOT TARGET vemo_tools_sdk_opensandbox)
  file(GLOB vemo_sdk_opensandbox_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/sdk/opensandbox/*.cpp)
  vemo_add_library(vemo_tools_sdk_opensandbox ALIAS sdk_opensandbox
    SOURCES ${vemo_sdk_opensandbox_sources}
    PUBLIC_DEPS vemo_tools::support vemo_tools::http
    PRIVATE_DEPS vemo_tools::vemo_core)
endif()
