#pragma once
// Error kinds of the OpenSandbox layer.
//
// Handler order: a caller tests SandboxConnectionException and SandboxTimeoutException first (the
// transport broke: their cause is always the HTTP client's error, see vemo_tools/sdk/http/errors.hpp),
// then the creation kinds (SandboxReadyTimeoutException, SandboxUnhealthyException, the pool family),
// then SandboxApiException (the service answered with an error status), then SandboxException.
// None of them is a support::TimeoutError or support::ConnectionError: the provider's kinds stay
// apart from the platform's. Messages never carry the API key, an access token or a request body.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::sdk::opensandbox {

// Base of every failure of the layer. `code` is the service's error code or one of the layer's own
// ("UNEXPECTED_RESPONSE", "READY_TIMEOUT", ...); `request_id` the service's X-Request-ID, if any.
class SandboxException : public support::Chained<std::runtime_error> {
public:
    explicit SandboxException(const std::string& message = {}, std::string code = "INTERNAL_UNKNOWN_ERROR",
                              std::optional<std::string> request_id = std::nullopt);

    [[nodiscard]] const std::string& code() const noexcept { return detail_->code; }
    [[nodiscard]] const std::optional<std::string>& request_id() const noexcept { return detail_->request_id; }

private:
    struct Detail {
        std::string code;
        std::optional<std::string> request_id;
    };
    std::shared_ptr<const Detail> detail_;  // shared: copying an exception must not throw
};

// The service answered with a status outside 200..299.
class SandboxApiException : public SandboxException {
public:
    SandboxApiException(const std::string& message, int status_code, std::string code,
                        std::optional<std::string> request_id = std::nullopt)
        : SandboxException(message, std::move(code), std::move(request_id)), status_code_(status_code) {}

    [[nodiscard]] int status_code() const noexcept { return status_code_; }

private:
    int status_code_;
};

// The connection failed or broke (refused, reset, cut stream, TLS, malformed HTTP). Its cause is
// the HTTP client's error.
class SandboxConnectionException : public SandboxException {
public:
    explicit SandboxConnectionException(const std::string& message = {})
        : SandboxException(message, "CONNECTION_ERROR") {}
};

// A time limit of the transport ran out (connect, pooled-connection wait, read). Its cause is the
// HTTP client's time-out error.
class SandboxTimeoutException : public SandboxException {
public:
    explicit SandboxTimeoutException(const std::string& message = {}) : SandboxException(message, "TIMEOUT") {}
};

// The sandbox did not pass its health check within the ready time-out.
class SandboxReadyTimeoutException : public SandboxException {
public:
    explicit SandboxReadyTimeoutException(const std::string& message = {})
        : SandboxException(message, "READY_TIMEOUT") {}
};

// The sandbox came up unhealthy.
class SandboxUnhealthyException : public SandboxException {
public:
    explicit SandboxUnhealthyException(const std::string& message = {}) : SandboxException(message, "UNHEALTHY") {}
};

// A fault inside the layer itself.
class SandboxInternalException : public SandboxException {
public:
    explicit SandboxInternalException(const std::string& message = {})
        : SandboxException(message, "INTERNAL_UNKNOWN_ERROR") {}
};

// An argument the layer refuses before sending anything (blank code or execution id).
class InvalidArgumentException : public SandboxException {
public:
    explicit InvalidArgumentException(const std::string& message = {})
        : SandboxException(message, "INVALID_ARGUMENT") {}
};

// ---- Warm-pool creation failures ------------------------------------------------------------------
// Raised by sandbox creation when the service reports the matching pool code (with or without a
// "PREFIX::"): POOL_EMPTY, POOL_NOT_RUNNING, POOL_ACQUIRE_FAILED, POOL_STATE_STORE_UNAVAILABLE
// (POOL_STATE_STORE_CONTENTION too: the store is briefly contended).

class PoolException : public SandboxException {
public:
    using SandboxException::SandboxException;
};

class PoolEmptyException : public PoolException {
public:
    explicit PoolEmptyException(const std::string& message = {}, std::optional<std::string> request_id = std::nullopt)
        : PoolException(message, "POOL_EMPTY", std::move(request_id)) {}
};

class PoolNotRunningException : public PoolException {
public:
    explicit PoolNotRunningException(const std::string& message = {},
                                     std::optional<std::string> request_id = std::nullopt)
        : PoolException(message, "POOL_NOT_RUNNING", std::move(request_id)) {}
};

class PoolAcquireFailedException : public PoolException {
public:
    explicit PoolAcquireFailedException(const std::string& message = {},
                                        std::optional<std::string> request_id = std::nullopt)
        : PoolException(message, "POOL_ACQUIRE_FAILED", std::move(request_id)) {}
};

class PoolStateStoreUnavailableException : public PoolException {
public:
    explicit PoolStateStoreUnavailableException(const std::string& message = {},
                                                std::optional<std::string> request_id = std::nullopt)
        : PoolException(message, "POOL_STATE_STORE_UNAVAILABLE", std::move(request_id)) {}
};

}  // namespace vemo_tools::sdk::opensandbox
