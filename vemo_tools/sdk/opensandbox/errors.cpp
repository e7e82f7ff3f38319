/*
 * Builds the base sandbox error: the message goes to the chained runtime_error, while the code and
 * request id go into one immutable detail record behind a shared pointer.
 */
#include "vemo_tools/sdk/opensandbox/errors.hpp"

#include <utility>

namespace vemo_tools::sdk::opensandbox {

SandboxException::SandboxException(const std::string& message, std::string code,
                                   std::optional<std::string> request_id)
    : Chained(message), detail_(std::make_shared<const Detail>(Detail{std::move(code), std::move(request_id)})) {}

}  // namespace vemo_tools::sdk::opensandbox
