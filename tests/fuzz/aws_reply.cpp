// Replies of AWS services: JSON bodies, error replies with their headers, metadata-service
// credentials, code-interpreter results, ECR tokens and HTTP dates.
#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/aws/credentials.hpp"
#include "vemo_tools/sdk/aws/ecr.hpp"
#include "vemo_tools/sdk/aws/json_reply.hpp"
#include "vemo_tools/sdk/aws/service_call.hpp"

// Runs one AWS reply reader per input, chosen by the first byte modulo 5, with the remaining bytes
// as text; an empty input has no selector byte, so it returns at once. Selector 0 parses a JSON
// reply and reads it as a code-interpreter result only when it is a kept object; 1 reads
// metadata-service credentials; 3 reads an ECR authorization token; 4 reads an HTTP date. Selector
// 2 puts the first line in the x-amzn-ErrorType header and the rest in the body. Its status is 400
// plus the byte modulo 200, so byte 7 gives 407. It reads this reply under both JSON protocols.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace aws = vemo_tools::sdk::aws;
    if (size == 0) return 0;
    const auto text = vemo_fuzz::text(data + 1, size - 1);
    vemo_fuzz::reading([&] {
        switch (data[0] % 5) {
            case 0: {
                const auto reply = aws::detail::parse_json_reply(text);
                if (!reply.is_discarded() && reply.is_object()) (void)aws::parse_code_interpreter_result(reply);
                break;
            }
            case 1: (void)aws::aws_credentials_detail::from_metadata_json(std::string(text), "fuzz"); break;
            case 2: {
                // The first line is the error-type header, the rest the body.
                const auto split = std::min(text.find('\n'), text.size());
                vemo_tools::sdk::http::ResponseHead head{.status = 400 + data[0] % 200};
                head.headers.add("x-amzn-ErrorType", std::string(text.substr(0, split)));
                const std::string body(text.substr(std::min(split + 1, text.size())));
                (void)aws::detail::error_detail(aws::detail::Protocol::rest_json, head, body);
                (void)aws::detail::error_detail(aws::detail::Protocol::json_1_1, head, body);
                break;
            }
            case 3: (void)aws::decode_authorization_token(text); break;
            default: (void)aws::detail::parse_http_date(text); break;
        }
    });
    return 0;
}
