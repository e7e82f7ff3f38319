// Compiled, not linked, by the tests `braced_options.layers.*` (GCC 12 only): the option types of
// the provider layers, the HTTP client's request, the retry helpers and the model invoker, as
// braced_options.cpp checks the backends'. Without a definition every call names its options first
// and compiles, and every such type carries the guard; with -DBRACED_<CASE> one call of each layer
// passes a braced temporary, which GCC 12 destroys twice: refused. (GCC stops at the first refusal,
// so the guard of each type is checked here and its refusal shown once per layer.)
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vemo_inference/lm_invoker.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/e2b/sandbox.hpp"
#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/sdk/mcp/http_transports.hpp"
#include "vemo_tools/sdk/mcp/stdio.hpp"
#include "vemo_tools/sdk/opensandbox/sandbox.hpp"

namespace asio = boost::asio;
namespace cs = vemo_tools::code_interpreter::code_sandbox;
namespace e2b = vemo_tools::sdk::e2b;
namespace os = vemo_tools::sdk::opensandbox;
namespace aws = vemo_tools::sdk::aws;
namespace mcp = vemo_tools::sdk::mcp;
namespace http = vemo_tools::sdk::http;

// A type that ends with VEMO_TOOLS_NAME_OPTIONS_FIRST.
template <class Options>
concept Guarded = requires(Options options) {
    { options.name_options_first_ } -> std::same_as<vemo_tools::support::NameOptionsFirst&>;
};
// Each static_assert checks that one layer's option types carry the guard member. If a type loses
// its guard, this file stops compiling even in the default build, where no braced call is made.
static_assert(Guarded<e2b::SandboxCreateOptions> && Guarded<e2b::RunCodeOptions> && Guarded<e2b::CommandRunOptions> &&
              Guarded<e2b::ReadOptions>);
static_assert(Guarded<os::SandboxCreateOptions> && Guarded<os::SandboxConnectOptions> &&
              Guarded<os::RunCommandOptions> && Guarded<os::RunCodeOptions>);
// The AWS request types are held to the same guard as the option types, although their names end
// in Request rather than Options.
static_assert(Guarded<aws::StartSessionRequest> && Guarded<aws::InvokeRequest> && Guarded<aws::StopSessionRequest>);
static_assert(Guarded<mcp::HttpClientOptions> && Guarded<mcp::StdioServerParameters>);
// http::Request is guarded too, so the designated-initialiser form used in the HTTP layer below is
// covered.
static_assert(Guarded<http::Request>);
static_assert(Guarded<cs::RunAttemptsOptions> && Guarded<cs::RetryOptions> && Guarded<cs::TerminateWithRetryOptions> &&
              Guarded<cs::CreateWithRetryOptions>);
// The invoker's options come from the inference library, not from vemo_tools, yet they carry the
// same guard.
static_assert(Guarded<vemo_inference::InvokeOptions>);

// Each layer coroutine only has to type-check, so its handles need never be valid. In the default
// build every call first names its options value and then moves it in.
asio::awaitable<void> e2b_layer(std::shared_ptr<e2b::SandboxClient> client) {
    e2b::SandboxCreateOptions create;
    auto sandbox = co_await client->create(std::move(create));
#if defined(BRACED_E2B_RUN_CODE)
    co_await sandbox->run_code("print(1)", e2b::RunCodeOptions{});
#else
    e2b::RunCodeOptions run;
    co_await sandbox->run_code("print(1)", std::move(run));
#endif
    e2b::CommandRunOptions command;
    co_await sandbox->commands()->run("true", std::move(command));
    e2b::ReadOptions read;
    co_await sandbox->files()->read("/a", std::move(read));
}

asio::awaitable<void> opensandbox_layer(std::shared_ptr<os::Client> client) {
    os::SandboxCreateOptions create;
    auto sandbox = co_await client->create_sandbox(std::move(create));
    os::SandboxConnectOptions connect;
    co_await client->connect_sandbox("id", std::move(connect));
    os::RunCommandOptions command;
    co_await sandbox->commands()->run("true", std::move(command));
    // CodeInterpreterCreateOptions is passed as a named lvalue and is not moved. It is not among
    // the types whose guard is asserted above.
    os::CodeInterpreterCreateOptions interpreter_options;
    auto interpreter = co_await client->create_code_interpreter(sandbox, interpreter_options);
#if defined(BRACED_OPENSANDBOX_RUN_CODE)
    co_await interpreter->codes()->run("print(1)", os::RunCodeOptions{});
#else
    os::RunCodeOptions run;
    co_await interpreter->codes()->run("print(1)", std::move(run));
#endif
}

asio::awaitable<void> aws_layer(std::shared_ptr<aws::CodeInterpreterClient> client) {
    aws::StartSessionRequest start;
    co_await client->start_code_interpreter_session(std::move(start));
#if defined(BRACED_AWS_INVOKE)
    co_await client->invoke_code_interpreter(aws::InvokeRequest{});
#else
    aws::InvokeRequest invoke;
    co_await client->invoke_code_interpreter(std::move(invoke));
#endif
    aws::StopSessionRequest stop;
    co_await client->stop_code_interpreter_session(std::move(stop));
}

asio::awaitable<void> mcp_layer() {
#if defined(BRACED_MCP_HTTP)
    co_await mcp::sse_client(mcp::HttpClientOptions{});
#else
    mcp::HttpClientOptions http;
    co_await mcp::sse_client(std::move(http));
#endif
    mcp::StdioServerParameters stdio;
    co_await mcp::stdio_client(std::move(stdio));
}

asio::awaitable<void> http_layer(http::Client client) {
#if defined(BRACED_HTTP_REQUEST)
    // Both branches build the request with the same designated initialiser, so the only difference
    // between them is a temporary versus a named value.
    co_await client.request(http::Request{.method = "GET"});
#else
    http::Request request{.method = "GET"};
    co_await client.request(std::move(request));
#endif
    // stream and download get default-built requests, because only the shape of each call has to
    // compile.
    http::Request streamed;
    co_await client.stream(std::move(streamed));
    http::Request download;
    co_await client.download(std::move(download));
}

// Every retry helper here takes the same AttemptOperation along with its own options type.
asio::awaitable<void> retries(cs::AttemptOperation attempt) {
    cs::RunAttemptsOptions run;
    co_await cs::_run_attempts(attempt, std::move(run));
#if defined(BRACED_RETRY)
    co_await cs::_retry_async(attempt, cs::RetryOptions{});
#else
    cs::RetryOptions retry;
    co_await cs::_retry_async(attempt, std::move(retry));
#endif
    cs::TerminateWithRetryOptions terminate;
    co_await cs::terminate_with_retry(attempt, std::move(terminate));
    // create_with_retry takes a factory that returns awaitable<int>. An empty std::function is
    // enough, because the call is never run.
    std::function<asio::awaitable<int>()> make;
    cs::CreateWithRetryOptions create;
    co_await cs::create_with_retry(make, std::move(create));
}

asio::awaitable<void> invoker(std::shared_ptr<vemo_inference::BaseLMInvoker> model) {
    std::vector<vemo_inference::Message> prompt;
#if defined(BRACED_INVOKE)
    co_await model->invoke(prompt, vemo_inference::InvokeOptions{});
#else
    vemo_inference::InvokeOptions options;
    co_await model->invoke(prompt, std::move(options));
#endif
}
