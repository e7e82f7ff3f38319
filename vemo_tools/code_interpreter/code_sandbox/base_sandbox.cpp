#include "vemo_tools/code_interpreter/code_sandbox/base_sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <optional>

#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace asio = boost::asio;

bool BaseSandbox::_is_transient_create_error(const std::exception& exc) noexcept {
    return support::is_timeout_error(exc) || support::is_connection_error(exc);
}

asio::awaitable<void> BaseSandbox::_shielded_rollback(asio::awaitable<void> teardown,
                                                      ShieldedRollbackOptions options) {
    // The caller usually arrives here cancelled; the rollback must still start and be waited for.
    co_await asio::this_coro::reset_cancellation_state();
    auto ex = co_await asio::this_coro::executor;
    if (!(options.timeout.count() > 0)) {
        asio::co_spawn(ex, std::move(teardown), asio::detached);
        co_return;
    }
    // Spawned before anything is awaited and bound to no cancellation slot: it always starts and
    // nothing the caller does cancels it. Its outcome is dropped; the channel only says "done".
    using Done = asio::experimental::channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(ex, 1);
    asio::co_spawn(ex, std::move(teardown), [done](const std::exception_ptr&) { done->try_send(boost::system::error_code{}); });

    std::exception_ptr outcome;
    try {
        // An infinite limit waits without bound.
        std::optional<support::Seconds> limit;
        if (std::isfinite(options.timeout.count())) limit = options.timeout;
        co_await support::with_optional_timeout(done->async_receive(asio::use_awaitable), limit);
    } catch (...) {
        outcome = std::current_exception();
    }
    // A cancellation of the caller during the wait (it surfaces as the channel's own "cancelled"
    // code) is absorbed: the caller goes on to re-raise what made it roll back.
    co_await asio::this_coro::reset_cancellation_state();
    // Only something that is not a std::exception (never an ordinary error) goes on.
    if (outcome && support::exception_object(outcome) == nullptr) std::rethrow_exception(outcome);
}

asio::awaitable<void> BaseSandbox::terminate(TerminateOptions) {
    throw support::NotImplementedError();
    co_return;
}

asio::awaitable<std::optional<support::Bytes>> BaseSandbox::download_file(std::string, DownloadOptions) {
    throw support::NotImplementedError();
    co_return std::nullopt;
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
