# E2B support: the E2B layer (vemo_tools::sdk_e2b) and the E2B template builder
# (vemo_tools::e2b_templates). With VEMO_TOOLS_WITH_E2B=OFF the layer is not built and the builder's
# constructor throws support::ImportError naming the option.
option(VEMO_TOOLS_WITH_E2B "Build E2B support (the E2B layer, backend and template builder)" ON)
foreach(component sdk_e2b e2b_templates e2b)
  vemo_optional_component(${component} VEMO_TOOLS_WITH_E2B)
endforeach()

if(VEMO_TOOLS_WITH_E2B AND NOT TARGET vemo_tools_sdk_e2b)
  file(GLOB vemo_sdk_e2b_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vemo_tools/sdk/e2b/*.cpp)
  vemo_add_library(vemo_tools_sdk_e2b ALIAS sdk_e2b
    SOURCES ${vemo_sdk_e2b_sources}
    PUBLIC_DEPS vemo_tools::support)
endif()

vemo_add_library(vemo_tools_e2b_templates ALIAS e2b_templates
  SOURCES ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_template/e2b_template_builder.cpp
  PUBLIC_DEPS vemo_tools::templates)
if(VEMO_TOOLS_WITH_E2B)
  target_link_libraries(vemo_tools_e2b_templates PUBLIC vemo_tools::sdk_e2b)
endif()
target_compile_definitions(vemo_tools_e2b_templates PRIVATE VEMO_TOOLS_WITH_E2B=$<BOOL:${VEMO_TOOLS_WITH_E2B}>)
