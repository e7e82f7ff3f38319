// Answers of the run-python server: a JSON-RPC line, checked, its result's text read as the run's
// XML answer.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/pydantic_executor_sandbox.hpp"
#include "vemo_tools/support/json.hpp"

// The backend under test is deprecated for users, not for its own tests.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cs = vemo_tools::code_interpreter::code_sandbox;
    namespace detail = cs::pydantic_executor_sandbox_detail;
    const auto line = vemo_fuzz::text(data, size);
    vemo_fuzz::reading([&] {
        const auto response = cs::MCPResponse::validate(vemo_tools::support::parse_json(line));
        if (!response.result) return;
        const auto& answer = *response.result;
        const auto is_error = answer.find("isError");
        if (is_error != answer.end() && is_error->is_boolean() && is_error->get<bool>()) {
            (void)detail::error_answer_text(answer);
        } else {
            const std::string text = detail::joined_text(answer);
            (void)cs::PydanticExecutorSandbox::_parse_xml_response(text, "print(1)", 1);
        }
    });
    vemo_fuzz::reading([&] { (void)cs::PydanticExecutorSandbox::_parse_xml_response(line, "print(1)", 1); });
    return 0;
}
