// Runs Python in a Bedrock AgentCore code-interpreter session: an error and a file download. The
// service sends output when a run has ended, so nothing streams. Configured as the AWS SDKs are:
// AWS_REGION, AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN (or a profile),
// AWS_ENDPOINT_URL_BEDROCK_AGENTCORE.
#include <cstdlib>
#include <iostream>

#include "vemo_tools/code_interpreter/code_sandbox/bedrock_agentcore_sandbox.hpp"
#include "vemo_tools/support/async.hpp"

namespace cs = vemo_tools::code_interpreter::code_sandbox;

boost::asio::awaitable<void> run() {
    cs::BedrockAgentCoreSandboxOptions session;
    if (const char* region = std::getenv("AWS_REGION")) session.region = region;
    auto sandbox = std::make_shared<cs::BedrockAgentCoreSandbox>(std::move(session));  // starts on first run
    auto printed = co_await sandbox->execute_code("for i in range(3): print(i * i)\n"
                                                  "with open('squares.txt', 'w') as f: f.write('0 1 4')");
    std::cout << printed.stdout;
    auto failed = co_await sandbox->execute_code("1 / 0");
    std::cout << cs::value(failed.status) << ": " << failed.error << "\n";
    auto file = co_await sandbox->download_file("squares.txt");
    std::cout << "squares.txt: " << file.value_or("(not found)") << "\n";
    co_await sandbox->terminate();
}

int main() try {
    vemo_tools::support::block_on(run());
} catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
}
