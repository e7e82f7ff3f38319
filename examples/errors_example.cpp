// Finds the provider's own error kind inside the stage error that wraps it, with the library's log
// records from DEBUG up. Asks E2B for a sandbox with a key it refuses.
#include <iostream>

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"
#include "vemo_tools/sdk/e2b/sandbox.hpp"
#include "vemo_tools/support/async.hpp"

namespace ci = vemo_tools::code_interpreter;
namespace e2b = vemo_tools::sdk::e2b;

int main() {
    vemo_core::LoggerManager().set_level(vemo_core::LogLevel::debug);  // INFO at start; records go to std::cerr
    try {
        auto sandbox = vemo_tools::support::block_on(ci::code_sandbox::E2BSandbox::create("e2b_refused"));
        vemo_tools::support::block_on(sandbox->terminate());
        std::cout << "the service took the key\n";
    } catch (const ci::SandboxStartError& e) {  // the stage error: which step failed
        std::cout << "stage " << e.stage << ", transient " << std::boolalpha << e.transient() << "\n";
        vemo_tools::support::walk_cause_chain(e, [](const std::exception& cause) {
            auto* refused = dynamic_cast<const e2b::AuthenticationException*>(&cause);
            if (refused) std::cout << "E2B refused the key: " << refused->what() << "\n";
            return refused != nullptr;  // true: stop here
        });
    }
}
