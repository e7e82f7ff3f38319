#include "vemo_tools/sdk/opensandbox/sandbox.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vemo_tools/support/clock.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::sdk::opensandbox {

boost::asio::awaitable<void> wait_until_running(std::shared_ptr<Sandbox> sandbox, support::Seconds ready_timeout,
                                                support::Seconds interval) {
    const auto deadline = support::deadline_after(ready_timeout);
    for (;;) {
        const SandboxInfo info = co_await sandbox->get_info();
        if (info.status.state == "Running") co_return;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw SandboxReadyTimeoutException("Sandbox " + sandbox->id() + " did not reach the Running state within " +
                                               support::number_text(ready_timeout.count()) +
                                               " seconds (last state: " + info.status.state + ")");
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        support::to_clock_duration(interval));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace vemo_tools::sdk::opensandbox
