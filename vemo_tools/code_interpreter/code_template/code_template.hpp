#pragma once
// The template package: the provider-neutral records, the registry credentials, the stage-attributed
// errors and BaseTemplateBuilder. No provider builder is included; each lives in its own header
// (e2b_template_builder.hpp, bedrock_template_builder.hpp) and target.

#include "vemo_tools/code_interpreter/code_template/models.hpp"
#include "vemo_tools/code_interpreter/code_template/template_builder.hpp"
#include "vemo_tools/code_interpreter/errors.hpp"
