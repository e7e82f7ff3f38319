#pragma once
// Internal to the AWS layer: the one place that parses JSON replies of services.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vemo_tools::support {
class Scrubber;
}  // namespace vemo_tools::support

namespace vemo_tools::sdk::aws::detail {

// The parsed reply, or a discarded value (is_discarded()) when the text is not JSON. Nesting
// deeper than 64 levels counts as not JSON. `padded`: the text's buffer goes on for at least
// support::JSON_PADDING bytes past its end, so it is read where it is.
[[nodiscard]] nlohmann::json parse_json_reply(std::string_view text, bool padded = false);

// A string member of an object, none when absent or of another type.
[[nodiscard]] std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

}  // namespace vemo_tools::sdk::aws::detail

namespace vemo_tools::sdk::aws {

struct Credentials;
struct StreamEvent;
namespace event_stream {
struct Message;
}

namespace aws_agentcore_detail {
// The event one message of a code-interpreter stream stands for: none for a message to skip. An
// exception or error message throws ClientError, a malformed one EventStreamError; the scrubber masks
// the caller's secrets in texts the service sent. A result's payload is released once it is parsed.
[[nodiscard]] std::optional<StreamEvent> interpret(event_stream::Message& m, const support::Scrubber& scrubber);
}  // namespace aws_agentcore_detail

namespace aws_credentials_detail {
// Credentials from a metadata service's JSON reply; CredentialsError naming `source` otherwise.
[[nodiscard]] Credentials from_metadata_json(const std::string& body, const char* source);
}  // namespace aws_credentials_detail

}  // namespace vemo_tools::sdk::aws
