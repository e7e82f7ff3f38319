#pragma once
// Error kinds of the HTTP client. Time-outs are support::TimeoutError and failed or broken
// connections support::ConnectionError, so generic classifiers treat them as such; the rest derive
// from HttpError. Messages name the peer as host:port only, never a path, query string, header or
// body. Transport failures carry the system error beneath as their cause.
//
// What a kind says about the request (callers decide from it whether a replay is safe):
//   never written: ConnectError, ConnectTimeout, PoolTimeout (TlsError too, but it is no transport
//                  failure to retry);
//   maybe written: WriteError, ReadError, ReadTimeout, TotalTimeout, RemoteProtocolError.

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

// No connection could be made: name resolution failed, refused, unreachable. Nothing was sent.
class ConnectError : public support::ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// An established connection failed: reset, closed by the peer or another socket error. Base of
// ReadError and WriteError.
class StreamBroken : public support::ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// Sending the request failed; part of it may have reached the peer.
class WriteError : public StreamBroken {
public:
    using StreamBroken::StreamBroken;
};

// Receiving the response failed after the request was sent (including a peer that closed the
// connection without a response or before the response was complete).
class ReadError : public StreamBroken {
public:
    using StreamBroken::StreamBroken;
};

// connect_timeout (or the overall limit) elapsed while resolving, connecting or in the TLS
// handshake. Nothing was sent.
class ConnectTimeout : public support::TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// No connection to the host became free in the connection pool within pool_timeout (or the overall
// limit). Nothing was sent.
class PoolTimeout : public support::TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// No byte moved on the connection for read_timeout while sending or awaiting the response.
class ReadTimeout : public support::TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// The whole exchange outlived Options::timeout after the connection was established.
class TotalTimeout : public support::TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

}  // namespace vemo_tools::sdk::http
