#include "vemo_tools/sdk/aws/errors.hpp"

#include <utility>

namespace vemo_tools::sdk::aws {

namespace aws_errors_detail {
std::string client_error_text(const ErrorDetail& d) {
    std::string s = d.code;
    if (d.http_status) s += " (HTTP " + std::to_string(*d.http_status) + ")";
    if (!d.message.empty()) s += ": " + d.message;
    return s;
}
}  // namespace aws_errors_detail

ClientError::ClientError(ErrorDetail detail)
    : AwsError(aws_errors_detail::client_error_text(detail)),
      detail_(std::make_shared<const ErrorDetail>(std::move(detail))) {}

}  // namespace vemo_tools::sdk::aws
