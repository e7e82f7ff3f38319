/*
 * Holds the process-wide default TemplateClient behind a mutex. The getter copies the installed
 * pointer under the lock; installing null restores the fallback, one wire client shared by every
 * caller.
 */
#include "vemo_tools/sdk/e2b/template.hpp"

#include "vemo_tools/sdk/e2b/wire.hpp"

#include "vemo_tools/support/errors.hpp"

#include <mutex>
#include <utility>

namespace vemo_tools::sdk::e2b {
namespace {

std::mutex template_client_mutex;
std::shared_ptr<TemplateClient> installed_template_client;

}  // namespace

void set_default_template_client(std::shared_ptr<TemplateClient> client) {
    const std::lock_guard lock(template_client_mutex);
    installed_template_client = std::move(client);
}

std::shared_ptr<TemplateClient> default_template_client() {
    std::shared_ptr<TemplateClient> client;
    {
        const std::lock_guard lock(template_client_mutex);
        client = installed_template_client;
    }
    if (client) return client;
    // None installed: the wire client, which resolves its settings at each call.
    static const std::shared_ptr<TemplateClient> wire = make_wire_template_client();
    return wire;
}

}  // namespace vemo_tools::sdk::e2b
