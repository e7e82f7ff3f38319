/*
 * Maps each Stage to the fixed lowercase text used as a log `error_code`, and parses that text
 * back. It also decides whether a CodeInterpreterError is transient by walking its cause chain
 * with a classifier.
 */
#include "vemo_tools/code_interpreter/errors.hpp"

#include <ostream>

#include "vemo_tools/code_interpreter/code_sandbox/base_sandbox.hpp"

namespace vemo_tools::code_interpreter {

std::string_view to_string(Stage stage) noexcept {
    switch (stage) {
        case Stage::SNAPSHOT_RESOLVE: return "snapshot_resolve";
        case Stage::CREATE: return "create";
        case Stage::GET_INFO: return "get_info";
        case Stage::EXECD_PROBE: return "execd_probe";
        case Stage::JUPYTER_PROBE: return "jupyter_probe";
        case Stage::INTERPRETER_INIT: return "interpreter_init";
        case Stage::SESSION_START: return "session_start";
        case Stage::PROCESS_START: return "process_start";
        case Stage::TEMPLATE_BUILD: return "template_build";
        case Stage::PACKAGE_INSTALL: return "package_install";
        case Stage::EXECUTION: return "execution";
        case Stage::TERMINATE: return "terminate";
        case Stage::DOWNLOAD: return "download";
        case Stage::NOT_INITIALIZED: return "not_initialized";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to Stage; it
    // yields empty text.
    return "";
}

Stage stage_from_string(std::string_view text) {
    // A linear search over ALL_STAGES, so a stage missing from that array could never be parsed.
    // For example, "create" gives CREATE, while "Create" throws.
    for (Stage s : ALL_STAGES) {
        if (to_string(s) == text) return s;
    }
    throw std::invalid_argument("unknown stage: '" + std::string(text) + "'");
}

std::ostream& operator<<(std::ostream& os, Stage stage) { return os << to_string(stage); }

namespace {

// Always the base sandbox's test, never a backend's override.
bool default_classifier(const std::exception& exc) {
    return code_sandbox::BaseSandbox::_is_transient_create_error(exc);
}

}  // namespace

// An empty `classifier_` (the Options default) falls back to the base sandbox's create-error test.
bool CodeInterpreterError::transient() const {
    if (classifier_) return support::walk_cause_chain(*this, classifier_);
    return support::walk_cause_chain(*this, default_classifier);
}

}  // namespace vemo_tools::code_interpreter
