# vemo_tools::opensandbox_templates: the OpenSandbox template builder (snapshots built from an image),
# on the OpenSandbox layer and, for ECR registry logins, the AWS layer. With
# VEMO_TOOLS_WITH_OPENSANDBOX=OFF the builder's constructor throws support::ImportError naming the
# option.
vemo_optional_component(opensandbox_templates VEMO_TOOLS_WITH_OPENSANDBOX)
set(vemo_opensandbox_templates_dir ${PROJECT_SOURCE_DIR}/vemo_tools/code_interpreter/code_template)
if(VEMO_TOOLS_WITH_OPENSANDBOX)
  vemo_add_library(vemo_tools_opensandbox_templates ALIAS opensandbox_templates
    SOURCES ${vemo_opensandbox_templates_dir}/opensandbox_template_builder.cpp
    PUBLIC_DEPS vemo_tools::templates vemo_tools::opensandbox
    PRIVATE_DEPS vemo_tools::aws)
else()
  vemo_add_library(vemo_tools_opensandbox_templates ALIAS opensandbox_templates
    SOURCES ${vemo_opensandbox_templates_dir}/opensandbox_template_builder_disabled.cpp
    PUBLIC_DEPS vemo_tools::templates vemo_tools::opensandbox)
endif()
