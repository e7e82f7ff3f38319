#include "vemo_tools/sdk/e2b/template.hpp"

#include "vemo_tools/support/errors.hpp"

#include <mutex>
#include <utility>

namespace vemo_tools::sdk::e2b {
namespace {

std::mutex default_client_mutex;
std::shared_ptr<TemplateClient> default_client;

}  // namespace

void set_default_template_client(std::shared_ptr<TemplateClient> client) {
    const std::lock_guard lock(default_client_mutex);
    default_client = std::move(client);
}

std::shared_ptr<TemplateClient> default_template_client() {
    std::shared_ptr<TemplateClient> client;
    {
        const std::lock_guard lock(default_client_mutex);
        client = default_client;
    }
    if (!client) throw support::NotImplementedError("no E2B template client is installed");
    return client;
}

}  // namespace vemo_tools::sdk::e2b
