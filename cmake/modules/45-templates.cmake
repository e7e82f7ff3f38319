# vemo_tools::templates: the template records, registry credentials, the provider-neutral builder and
# the Bedrock builder. No provider layer: each provider builder has a target of its own.
vemo_add_library(vemo_tools_templates ALIAS templates
  SOURCES
    ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_template/models.cpp
    ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_template/template_builder.cpp
  PUBLIC_DEPS vemo_tools::core)
