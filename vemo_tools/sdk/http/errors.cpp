/*
 * Builds the status error's message from the code and the reason when there is one: 404 with "Not
 * Found" reads "HTTP status 404 Not Found".
 */
#include "vemo_tools/sdk/http/errors.hpp"

namespace vemo_tools::sdk::http {

HttpStatusError::HttpStatusError(int status, std::string reason)
    : HttpError(reason.empty() ? "HTTP status " + std::to_string(status)
                               : "HTTP status " + std::to_string(status) + " " + reason),
      status_(status),
      reason_(std::make_shared<const std::string>(std::move(reason))) {}

}  // namespace vemo_tools::sdk::http
