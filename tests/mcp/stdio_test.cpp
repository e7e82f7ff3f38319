// The stdio transport and session against real node servers.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include "tests/mcp/peer_support.hpp"
#include "vemo_tools/mcp/client/session.hpp"
#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/errors.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using nlohmann::ordered_json;
using vemo_tools::mcp::client::create_session;
using vemo_tools::mcp::client::with_session;
using vemo_tools::sdk::mcp::ClientSession;
namespace mcp = vemo_tools::sdk::mcp;
using namespace std::chrono_literals;

// Config that runs the raw_stdio.mjs fixture with the scenario as its argument; tests add keys
// such as session_kwargs, env or cwd to it.
ordered_json raw(const std::string& scenario) {
    return {{"command", "node"}, {"args", {vemo_test::fixture("raw_stdio.mjs"), scenario}}};
}

// The first content item must be text: at(0) throws on an empty result and std::get throws on
// another kind.
std::string text_of(const mcp::CallToolResult& r) {
    return std::get<mcp::TextContent>(r.content.at(0)).text;
}

// Every test needs node and the npm peers, and must leave no child process behind, which TearDown
// checks after giving reaping up to 30 s.
class Stdio : public ::testing::Test {
protected:
    void SetUp() override { VEMO_REQUIRE_PEERS(); }
    void TearDown() override {
        auto left = vemo_test::remaining_children();
        EXPECT_TRUE(left.empty()) << "child processes left behind:\n" << vemo_test::describe(left);
    }
};

TEST_F(Stdio, EverythingServerInitializesListsAndEchoes) {
    ordered_json config{{"command", "node"}, {"args", {vemo_test::everything_js(), "stdio"}}, {"transport", "stdio"}};
    struct Seen {
        mcp::InitializeResult init;
        mcp::ListToolsResult tools;
        mcp::CallToolResult echo;
    };
    // Results are carried out of the coroutine in Seen so the checks run after the session has
    // closed.
    Seen seen = vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<Seen> {
        Seen r;
        r.init = co_await s.initialize();
        r.tools = co_await s.list_tools();
        mcp::Json args{{"message", "hi"}};
        r.echo = co_await s.call_tool("echo", std::move(args));
        co_return r;
    }));
    auto& [init, tools, echo] = seen;
    EXPECT_EQ(init.protocol_version, "2025-06-18");
    EXPECT_FALSE(init.server_info.name.empty());
    std::vector<std::string> names;
    for (auto& t : tools.tools) names.push_back(t.name);
    EXPECT_THAT(names, ::testing::Contains("echo"));
    // Beyond its name, the echo tool's schema type and read-only annotation are checked.
    auto echo_tool = std::find_if(tools.tools.begin(), tools.tools.end(), [](auto& t) { return t.name == "echo"; });
    EXPECT_EQ(echo_tool->input_schema["type"], "object");
    ASSERT_TRUE(echo_tool->annotations.has_value());
    EXPECT_EQ(echo_tool->annotations->read_only_hint, true);
    EXPECT_EQ(text_of(echo), "Echo: hi");
    EXPECT_FALSE(echo.is_error);
}

TEST_F(Stdio, PagingErrorsServerRequestsAndStaleResponses) {
    auto config = raw("normal");
    config["session_kwargs"] = {{"read_timeout_seconds", 20}};  // a lost answer fails, never hangs
    vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<void> {
        co_await s.initialize();
        auto first = co_await s.list_tools();
        EXPECT_EQ(first.tools.size(), 2u);
        // The fixture pages two tools at a time; list_all_tools follows the cursors to all 5,
        // ending with tool4.
        EXPECT_EQ(first.next_cursor, "2");
        auto all = co_await s.list_all_tools();
        EXPECT_EQ(all.size(), 5u);
        EXPECT_EQ(all.back().name, "tool4");

        // The server pings us and asks for sampling, which this client does not offer.
        auto r = co_await s.call_tool("server-requests");
        auto seen = ordered_json::parse(text_of(r));
        // The tool result reports what the server got back: an empty result for its ping and
        // METHOD_NOT_FOUND for sampling.
        EXPECT_EQ(seen["ping"]["result"], ordered_json::object());
        EXPECT_EQ(seen["sampling"]["error"]["code"], mcp::METHOD_NOT_FOUND);

        try {
            co_await s.call_tool("no-such-tool");
            ADD_FAILURE() << "expected McpError";
        } catch (const mcp::McpError& e) {
            // -32602 is the JSON-RPC invalid params code; message and data come through from the
            // server's error as sent.
            EXPECT_EQ(e.code(), -32602);
            EXPECT_EQ(e.message(), "Unknown tool: no-such-tool");
            EXPECT_EQ(e.data()["name"], "no-such-tool");
        }
        // An error the server could not tie to a request id answers the one outstanding request.
        try {
            co_await s.call_tool("null-id-error");
            ADD_FAILURE() << "expected McpError";
        } catch (const mcp::McpError& e) {
            EXPECT_EQ(e.code(), mcp::INVALID_REQUEST);
        }
        // Only the answer to this call is taken as its result, which is "ok".
        EXPECT_EQ(text_of(co_await s.call_tool("stale-then-answer")), "ok");
        auto res = co_await s.list_resources();
        EXPECT_EQ(res.resources.size(), 1u);
        auto read = co_await s.read_resource(res.resources[0].uri);
        EXPECT_EQ(std::get<mcp::TextResourceContents>(read.contents.at(0)).text, "content of test://a");
        // A ping must complete without error.
        co_await s.send_ping();
    }));
}

// A server that always returns a next cursor makes list_all_tools fail with ProtocolError instead
// of paging forever.
TEST_F(Stdio, EndlessPagingStopsAtTheBound) {
    EXPECT_THROW(vemo_test::run(with_session(raw("endless-pages"), [](ClientSession& s) -> awaitable<void> {
                     co_await s.initialize();
                     co_await s.list_all_tools();
                 })),
                 mcp::ProtocolError);
}

// Each fault ends the operation with the layer's error kind and leaves no process behind.
TEST_F(Stdio, FaultsEndTheOperationWithAClearError) {
    struct Case {
        std::string scenario;
        std::function<void(std::exception_ptr)> check;
    };
    // Builds a checker from a tag object whose type is the expected exception; the message must
    // contain the text, and any other std::exception is reported with its type name.
    auto expect = [](auto tag, std::string text) {
        using E = decltype(tag);
        return [text](std::exception_ptr p) {
            try {
                std::rethrow_exception(p);
            } catch (const E& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr(text));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "unexpected " << vemo_tools::support::type_name(e) << ": " << e.what();
            }
        };
    };
    // The exit scenario must end with TransportClosed naming exit status 3; bad-version with
    // ProtocolError naming the version the server offered.
    std::vector<Case> cases{
        {"exit", expect(mcp::TransportClosed(""), "exited with status 3")},
        {"bad-version", expect(mcp::ProtocolError(""), "1999-01-01")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::exception_ptr failure;
        try {
            vemo_test::run(with_session(raw(c.scenario), [](ClientSession& s) -> awaitable<void> {
                co_await s.initialize();
                co_await s.list_tools();
            }));
        } catch (...) {
            failure = std::current_exception();
        }
        // The run must have failed; only then is the error checked.
        ASSERT_TRUE(failure);
        c.check(failure);
    }
}

TEST_F(Stdio, EncodingOptions) {
    struct Case {
        std::string encoding, handler, tool;
        std::optional<std::string> text;  // none: decoding fails
    };
    // Each case gives encoding, error handler and tool; with replace a substitute stays between A
    // and B, with ignore the bad bytes are dropped.
    std::vector<Case> cases{
        {"latin-1", "strict", "latin1", "caf\xC3\xA9"},
        {"utf-8", "strict", "bad-bytes", std::nullopt},
        {"utf-8", "replace", "bad-bytes", "A\xEF\xBF\xBD" "B"},
        {"UTF-8", "ignore", "bad-bytes", "AB"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.encoding + "/" + c.handler + "/" + c.tool);
        auto config = raw("normal");
        // Encoding options are keys of the server config, next to command and args.
        config["encoding"] = c.encoding;
        config["encoding_error_handler"] = c.handler;
        auto call = [&] {
            return vemo_test::run(with_session(config, [tool = c.tool](ClientSession& s) -> awaitable<std::string> {
                co_await s.initialize();
                co_return text_of(co_await s.call_tool(tool));
            }));
        };
        if (c.text) {
            EXPECT_EQ(call(), *c.text);
        } else {
            EXPECT_THROW(call(), mcp::ProtocolError);
            // The line that failed is gone: the session goes on with the next message.
            auto after = vemo_test::run(with_session(config, [tool = c.tool](ClientSession& s) -> awaitable<std::string> {
                co_await s.initialize();
                std::string failure;
                try {
                    co_await s.call_tool(tool);
                } catch (const mcp::ProtocolError& e) {
                    failure = e.what();
                }
                EXPECT_FALSE(failure.empty());
                ordered_json args{{"message", "next"}};
                co_return text_of(co_await s.call_tool("echo", std::move(args)));
            }));
            EXPECT_EQ(after, "next");
        }
    }
    auto bad = raw("normal");
    bad["encoding"] = "klingon";
    // An unknown encoding is refused with invalid_argument when the session is created, before any
    // request.
    EXPECT_THROW(vemo_test::run(create_session(bad)), std::invalid_argument);
}

TEST_F(Stdio, EnvironmentAndWorkingDirectory) {
    auto env_of = [](const ordered_json& config) {
        return ordered_json::parse(vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<std::string> {
            co_await s.initialize();
            co_return text_of(co_await s.call_tool("env"));
        })));
    };
    ::setenv("VEMO_TEST_SECRET", "do-not-pass", 1);
    // Without "env" the server sees only a few host variables.
    auto inherited = env_of(raw("normal"));
    EXPECT_FALSE(inherited.contains("VEMO_TEST_SECRET"));
    // Every variable the server sees is one of the six host names.
    for (auto& [k, v] : inherited.items())
        EXPECT_THAT((std::vector<std::string>{"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}),
                    ::testing::Contains(k))
            << k;
    EXPECT_EQ(inherited["PATH"], std::getenv("PATH"));
    // With "env" the given variables go over those same host variables, and nothing else comes.
    auto config = raw("normal");
    // LOGNAME shows a given value replacing the host's.
    config["env"] = {{"FOO", "bar"}, {"LOGNAME", "someone-else"}};
    const auto before = config;
    auto given = env_of(config);
    EXPECT_EQ(given["FOO"], "bar");
    EXPECT_EQ(given["LOGNAME"], "someone-else");
    EXPECT_EQ(given["PATH"], std::getenv("PATH"));
    // The other host names are passed exactly when the host has them.
    for (const char* name : {"HOME", "SHELL", "TERM", "USER"})
        EXPECT_EQ(given.contains(name), std::getenv(name) != nullptr) << name;
    for (auto& [k, v] : given.items())
        EXPECT_THAT((std::vector<std::string>{"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "FOO"}),
                    ::testing::Contains(k))
            << k;
    // The host's PATH completes the server's environment, never the caller's configuration.
    EXPECT_EQ(config, before);
    // A present PATH is kept as it is (and the command is looked up there).
    config["env"] = {{"PATH", std::string(std::getenv("PATH")) + ":/nowhere"}};
    // A given PATH is passed unchanged, not merged with the host's.
    EXPECT_EQ(env_of(config)["PATH"], std::string(std::getenv("PATH")) + ":/nowhere");
    ::unsetenv("VEMO_TEST_SECRET");

    auto cwd = raw("normal");
    // The server reports its working directory, which must be the configured one.
    cwd["cwd"] = "/tmp";
    EXPECT_EQ(vemo_test::run(with_session(cwd, [](ClientSession& s) -> awaitable<std::string> {
                  co_await s.initialize();
                  co_return text_of(co_await s.call_tool("cwd"));
              })),
              "/tmp");
}

TEST_F(Stdio, StartFailures) {
    ordered_json missing{{"command", "no-such-program-vemo"}, {"args", {"x"}}};
    // A missing program and a missing working directory both fail at start with system_error; an
    // unknown session option fails with TypeError.
    EXPECT_THROW(vemo_test::run(create_session(missing)), std::system_error);
    auto bad_cwd = raw("normal");
    bad_cwd["cwd"] = "/no/such/dir";
    EXPECT_THROW(vemo_test::run(create_session(bad_cwd)), std::system_error);
    auto bad_option = raw("normal");
    bad_option["session_kwargs"] = {{"no_such_option", 1}};
    EXPECT_THROW(vemo_test::run(create_session(bad_option)), vemo_tools::support::TypeError);
}

TEST_F(Stdio, ReadTimeoutFromSessionOptions) {
    auto config = raw("hang");
    // The hang scenario never answers, so a 0.2 s read timeout turns the wait into TimeoutError.
    config["session_kwargs"] = {{"read_timeout_seconds", 0.2}};
    EXPECT_THROW(vemo_test::run(with_session(config, [](ClientSession& s) -> awaitable<void> {
                     co_await s.initialize();
                     co_await s.list_tools();
                 })),
                 vemo_tools::support::TimeoutError);
}

// The caller is cancelled while the session waits at each step; the session closes and the
// cancellation reaches the caller.
TEST_F(Stdio, CancellationClosesTheSession) {
    using namespace asio::experimental::awaitable_operators;
    // hang-init stalls at initialize and hang at list_tools, so the cancellation lands at each
    // step.
    for (std::string scenario : {"hang-init", "hang"}) {
        SCOPED_TRACE(scenario);
        auto start = std::chrono::steady_clock::now();
        auto outcome = vemo_test::run([scenario]() -> awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
            // The || operator cancels the loser; index 1 means the 300 ms timer finished first and
            // the session was cancelled.
            auto r = co_await (with_session(raw(scenario),
                                            [](ClientSession& s) -> awaitable<void> {
                                                co_await s.initialize();
                                                co_await s.list_tools();
                                            }) ||
                               timer.async_wait(use_awaitable));
            co_return static_cast<int>(r.index());
        }());
        EXPECT_EQ(outcome, 1);
        // Closing after cancellation must finish well within 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST_F(Stdio, CloseEscalatesToKillAndCancelledCloseStillReaps) {
    // The server ignores both the end of its input and SIGTERM.
    vemo_test::run([]() -> awaitable<void> {
        auto s = co_await create_session(raw("ignore-term"));
        co_await s->initialize();
        // close has to go past the ignored end of input and SIGTERM to SIGKILL, after which no
        // child remains.
        co_await s->close();
        EXPECT_TRUE(s->is_closed());
    }());
    EXPECT_TRUE(vemo_test::remaining_children().empty());

    using namespace asio::experimental::awaitable_operators;
    vemo_test::run([]() -> awaitable<void> {
        auto s = co_await create_session(raw("ignore-term"));
        co_await s->initialize();
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        // The timer cuts close short after 200 ms; the session still counts as closed, and
        // TearDown checks that the server was reaped anyway.
        auto r = co_await (s->close() || timer.async_wait(use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        EXPECT_TRUE(s->is_closed());
    }());
}

TEST_F(Stdio, DestroyingAnOpenSessionReapsTheServer) {
    vemo_test::run([]() -> awaitable<void> {
        auto s = co_await create_session(raw("normal"));
        co_await s->initialize();
        // The server is the only child while the session is open.
        EXPECT_EQ(vemo_test::children().size(), 1u);
        // Destroying the session without close must still end the server, which TearDown checks.
        s.reset();
        co_return;
    }());
}

// The awaitables own their configuration: one kept after the caller's object is gone still works.
TEST_F(Stdio, AwaitablesOwnTheirConfiguration) {
    vemo_test::run([]() -> awaitable<void> {
        // The config is a temporary, gone by the time the awaitable runs.
        auto opening = create_session(raw("normal"));
        auto s = co_await std::move(opening);
        co_await s->initialize();
        co_await s->close();
        auto listing = with_session(raw("normal"), [](ClientSession& session) -> awaitable<std::size_t> {
            co_await session.initialize();
            co_return (co_await session.list_all_tools()).size();
        });
        EXPECT_EQ(co_await std::move(listing), 5u);
    }());
}

TEST_F(Stdio, UseAfterCloseIsAnError) {
    vemo_test::run([]() -> awaitable<void> {
        auto s = co_await create_session(raw("normal"));
        co_await s->initialize();
        co_await s->close();
        // A second close does nothing; any later request throws SessionClosed.
        co_await s->close();
        EXPECT_THROW(co_await s->list_tools(), mcp::SessionClosed);
    }());
}

}  // namespace
