#pragma once
// Error kinds of the AWS layer. Handler order: ClientError (the service answered with an error)
// and ConnectionError (no connection came about, so the request was never sent) first; then
// EventStreamError (a corrupt response stream), HttpClientError (the exchange failed after the
// request may have been sent), CredentialsError, and AwsError for the rest. Messages never carry
// keys, tokens, signatures, bodies or header values.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::aws {

class AwsError : public support::Chained<std::runtime_error> {
public:
    explicit AwsError(const std::string& message = {}) : Chained(message) {}
};

// What the service said about a failed call.
struct ErrorDetail {
    std::string code{};     // the error name, e.g. "ThrottlingException" ("Unknown" when none was given)
    std::string message{};  // the service's message ("UnknownError" when none was given)
    // The HTTP status of the response; none for an exception met inside an event stream.
    std::optional<int> http_status{};
    std::optional<std::string> request_id{};
    bool server_fault = false;  // the service's own fault rather than the caller's
    // The body's further members as the service sent them (ValidationException's "reason",
    // "fieldList"), as JSON text; empty when none.
    std::string extra_json{};
};

// The service answered with an error: an HTTP status of 300 or above, or an exception or error
// message in an event stream. what() is "<code>: <message>" (plus the status when there is one).
class ClientError : public AwsError {
public:
    explicit ClientError(ErrorDetail detail);
    [[nodiscard]] const ErrorDetail& detail() const noexcept { return *detail_; }
    [[nodiscard]] const std::string& code() const noexcept { return detail_->code; }
    [[nodiscard]] std::optional<int> http_status() const noexcept { return detail_->http_status; }

private:
    ClientError(ErrorDetail&& valid, int);
    std::shared_ptr<const ErrorDetail> detail_;  // shared: copying an exception must not throw
};

// No connection to the endpoint came about (name resolution, refused, connect time-out, no pooled
// connection free in time, TLS handshake): the request was never sent. Kinds derived from it keep
// that meaning.
class ConnectionError : public support::ConnectionError {
public:
    using support::ConnectionError::ConnectionError;
};

// The connection was made and the exchange then failed (reset, closed early, read time-out,
// malformed HTTP): the service may have received the request.
class HttpClientError : public AwsError {
public:
    using AwsError::AwsError;
};

// The response's event stream is corrupt: a checksum mismatch, a truncated or oversized message,
// a malformed header, or a message the protocol does not allow.
class EventStreamError : public AwsError {
public:
    using AwsError::AwsError;
};

// No credentials could be found, or a credential source answered with something unusable.
class CredentialsError : public AwsError {
public:
    using AwsError::AwsError;
};

// The client configuration is incomplete or contradictory (no region, a malformed endpoint).
class ConfigError : public AwsError {
public:
    using AwsError::AwsError;
};

}  // namespace vemo_tools::sdk::aws
