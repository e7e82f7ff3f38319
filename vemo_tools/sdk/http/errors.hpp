#pragma once
// Error kinds of the HTTP client. Time-outs are support::TimeoutError and failed or broken
// connections support::ConnectionError, so generic classifiers treat them as such; the rest derive
// from HttpError. Messages never carry bodies, header values or query strings.

#include <memory>
#include <string>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::http {

// Base of the errors that are neither time-outs nor connection failures.
class HttpError : public support::Chained<std::runtime_error> {
public:
    explicit HttpError(const std::string& message = {}) : Chained(message) {}
};

// The peer sent something that is not valid HTTP/1.1 (or exceeded a parser limit).
class RemoteProtocolError : public HttpError {
public:
    using HttpError::HttpError;
};

// The TLS handshake failed, including certificate or host name verification.
class TlsError : public HttpError {
public:
    using HttpError::HttpError;
};

// A status of 400 or above, raised by raise_for_status().
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, std::string reason);
    [[nodiscard]] int status() const noexcept { return status_; }
    [[nodiscard]] const std::string& reason() const noexcept { return *reason_; }

private:
    int status_;
    std::shared_ptr<const std::string> reason_;  // shared: copying an exception must not throw
};

// No connection could be made: name resolution failed, refused, unreachable.
class ConnectError : public support::ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The connection was reset or closed by the peer before the response was complete.
class StreamBroken : public support::ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// connect_timeout elapsed while resolving, connecting or in the TLS handshake.
class ConnectTimeout : public support::TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// No byte moved on the connection for read_timeout while sending or awaiting the response.
class ReadTimeout : public support::TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// The whole exchange outlived Options::timeout.
class TotalTimeout : public support::TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

}  // namespace vemo_tools::sdk::http
