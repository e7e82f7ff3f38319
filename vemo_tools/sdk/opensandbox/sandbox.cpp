#include "vemo_tools/sdk/opensandbox/sandbox.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::sdk::opensandbox {

boost::asio::awaitable<void> wait_until_running(std::shared_ptr<Sandbox> sandbox, support::Seconds ready_timeout,
                                                support::Seconds interval) {
    // One deadline for the whole wait: each poll is awaited within what is left of it, whatever its
    // own request limit, so that a state poll the service dribbles cannot stretch the wait past
    // `ready_timeout`.
    const support::Deadline deadline(ready_timeout);
    std::string last_state = "unknown";  // no poll has answered yet
    const auto not_running = [&] {
        return SandboxReadyTimeoutException("Sandbox " + sandbox->id() + " did not reach the Running state within " +
                                            support::number_text(ready_timeout.count()) +
                                            " seconds (last state: " + last_state + ")");
    };
    for (;;) {
        std::exception_ptr failure;
        try {
            const SandboxInfo info = co_await support::within(sandbox->get_info(), deadline);
            if (info.status.state == "Running") co_return;
            last_state = info.status.state;
        } catch (...) {
            failure = std::current_exception();
        }
        // Whatever ended a poll once the deadline has passed (the deadline itself, or the poll's
        // own request limit a moment later), the wait ran out of time.
        if (failure) {
            (void)support::ordinary_error(failure);
            if (!deadline.passed()) std::rethrow_exception(failure);
            support::raise_from(not_running(), failure);
        }
        if (deadline.passed()) throw not_running();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::min(support::deadline_after(interval), deadline.at()));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace vemo_tools::sdk::opensandbox
