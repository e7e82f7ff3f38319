#include "vemo_tools/sdk/e2b/sandbox.hpp"

#include "vemo_tools/sdk/e2b/wire.hpp"

#include <mutex>
#include <utility>

namespace vemo_tools::sdk::e2b {
namespace {

std::mutex sandbox_client_mutex;
std::shared_ptr<SandboxClient> installed_sandbox_client;

}  // namespace

boost::asio::awaitable<void> AsyncSandbox::set_timeout(std::int64_t) {
    throw support::NotImplementedError("this E2B sandbox handle offers no set_timeout");
    co_return;
}

boost::asio::awaitable<std::string> AsyncSandbox::download_url(std::string) {
    throw support::NotImplementedError("this E2B sandbox handle offers no download_url");
    co_return std::string();
}

void set_default_sandbox_client(std::shared_ptr<SandboxClient> client) {
    const std::lock_guard lock(sandbox_client_mutex);
    installed_sandbox_client = std::move(client);
}

std::shared_ptr<SandboxClient> default_sandbox_client() {
    std::shared_ptr<SandboxClient> client;
    {
        const std::lock_guard lock(sandbox_client_mutex);
        // Copied under the lock, so a concurrent set_default_sandbox_client cannot release the
        // client before it is returned.
        client = installed_sandbox_client;
    }
    if (client) return client;
    // None installed: the wire client, which resolves its settings at each call.
    static const std::shared_ptr<SandboxClient> wire = make_wire_sandbox_client();
    return wire;
}

}  // namespace vemo_tools::sdk::e2b
