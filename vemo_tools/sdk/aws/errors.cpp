/*
 * Builds ClientError's message and stored detail. The service's code and message are first made
 * valid UTF-8, so what() and detail() show the same cleaned text.
 */
#include "vemo_tools/sdk/aws/errors.hpp"

#include <utility>

#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::sdk::aws {

namespace aws_errors_detail {

// Example: "ThrottlingException (HTTP 400): Rate exceeded". Parts that are absent are simply
// skipped.
std::string client_error_text(const ErrorDetail& d) {
    std::string s = d.code;
    if (d.http_status) s += " (HTTP " + std::to_string(*d.http_status) + ")";
    if (!d.message.empty()) s += ": " + d.message;
    return s;
}

// The service's texts come from outside: kept fit for JSON and logs.
ErrorDetail valid_detail(ErrorDetail d) {
    d.code = support::to_valid_utf8(d.code);
    d.message = support::to_valid_utf8(d.message);
    return d;
}

}  // namespace aws_errors_detail

ClientError::ClientError(ErrorDetail detail) : ClientError(aws_errors_detail::valid_detail(std::move(detail)), 0) {}

// The base is built before detail_, so the text is formatted from `valid` before it is moved. The
// int only tells this overload apart from the public one.
ClientError::ClientError(ErrorDetail&& valid, int)
    : AwsError(aws_errors_detail::client_error_text(valid)),
      detail_(std::make_shared<const ErrorDetail>(std::move(valid))) {}

}  // namespace vemo_tools::sdk::aws
