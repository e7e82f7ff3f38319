#pragma once
// The base sandbox contract: teardown, download, the default transience test of creation and the
// shielded rollback of a half-built sandbox.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vemo_tools/code_interpreter/code_sandbox/constants.hpp"
#include "vemo_tools/support/types.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

struct ShieldedRollbackOptions {
    // How long the caller waits; the teardown itself is not limited. Zero or less: no wait;
    // infinity: until the teardown ends.
    support::Seconds timeout = support::Seconds(DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS);
};
struct TerminateOptions {
    // The cap on the whole teardown, retries included; must be positive.
    support::Seconds timeout = support::Seconds(DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS);
};
struct DownloadOptions {
    // The cap on the transfer: none is the implementation's default (DEFAULT_DOWNLOAD_TIMEOUT
    // unless it says otherwise); zero or less means no limit.
    std::optional<support::Seconds> timeout = std::nullopt;
};

// Abstract root of every sandbox; owned by std::shared_ptr, so that work a backend leaves running
// in the background (a rollback, a teardown) can keep the object alive through shared_from_this.
class BaseSandbox : public std::enable_shared_from_this<BaseSandbox> {
public:
    using ShieldedRollbackOptions = code_sandbox::ShieldedRollbackOptions;
    using TerminateOptions = code_sandbox::TerminateOptions;
    using DownloadOptions = code_sandbox::DownloadOptions;

    virtual ~BaseSandbox() = default;
    BaseSandbox(const BaseSandbox&) = delete;
    BaseSandbox& operator=(const BaseSandbox&) = delete;

    // The default transience test of sandbox creation: timeouts and connection errors (more
    // specific kinds of either included). It judges this one exception, not its causes. Backends
    // with provider kinds of their own declare their own static function of this name.
    static bool _is_transient_create_error(const std::exception& exc) noexcept;

    // Starts `teardown` on the caller's executor beyond the reach of the caller's cancellation and
    // waits for it at most `timeout`. Returns normally in every case: the teardown's failure, the
    // expiry of the wait and a cancellation of the caller during the wait are absorbed (the
    // caller's cancellation state is reset, so its next co_await is not cancelled again). A
    // teardown still running when the wait ends runs on, unobserved; it must own what it uses.
    static boost::asio::awaitable<void> _shielded_rollback(boost::asio::awaitable<void> teardown,
                                                           ShieldedRollbackOptions options = ShieldedRollbackOptions());

    // Tears the sandbox down. A timeout of zero or less is std::invalid_argument; a failed
    // teardown may be SandboxTerminateError, with the provider handle kept for another try.
    virtual boost::asio::awaitable<void> terminate(TerminateOptions options = TerminateOptions()) = 0;

    // The file's content, or none when the download fails (a time-out included).
    virtual boost::asio::awaitable<std::optional<support::Bytes>> download_file(std::string file_path,
                                                                                DownloadOptions options = DownloadOptions()) = 0;

protected:
    BaseSandbox() = default;
};

}  // namespace vemo_tools::code_interpreter::code_sandbox
