#pragma once
// The hostile provider endpoint (tests/peers/fixtures/hostile_provider.mjs) as the backends'
// tests use it, and what they look for in the texts a case left behind.

#include <cctype>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/hostile_measure.hpp"
#include "tests/mcp/peer_support.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/http/http.hpp"
#include "vemo_tools/sdk/otel/in_memory_span_recorder.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_test {

// Starts the endpoint: `mode` for requests whose "METHOD /path" matches `match`, the rest passed
// on to the local service on `upstream` (0: none).
inline std::unique_ptr<HttpPeer> hostile_endpoint(const std::string& mode, const std::string& match, int upstream) {
    std::vector<std::string> args{mode, match};
    if (upstream != 0) args.push_back(std::to_string(upstream));
    return std::make_unique<HttpPeer>(peers_dir() + "/fixtures/hostile_provider.mjs", std::move(args));
}

// Changes the endpoint's mode and match from now on; `also` is a text its echoing modes repeat as
// well (a secret the client holds but never sends).
inline void set_hostile(const HttpPeer& endpoint, const std::string& mode, const std::string& match,
                        const std::string& also = "") {
    namespace http = vemo_tools::sdk::http;
    http::Request request;
    request.method = "POST";
    request.url = http::Url::parse(endpoint.url("/_hostile"));
    request.headers.add("Content-Type", "application/json");
    request.body = nlohmann::json{{"mode", mode}, {"match", match}, {"also", also}}.dump();
    boost::asio::io_context context;
    auto answer = boost::asio::co_spawn(context, http::Client().request(std::move(request)), boost::asio::use_future);
    context.run();
    if (answer.get().status != 204) throw std::runtime_error("the hostile endpoint refused its new mode");
}

// Every message of the failure and its causes.
inline std::string chain_text(const std::exception_ptr& failure) {
    std::string text;
    if (const auto* e = vemo_tools::support::exception_object(failure)) {
        vemo_tools::support::walk_cause_chain(*e, [&](const std::exception& x) {
            text.append(x.what()).append("\n");
            return false;
        });
    }
    return text;
}

// What an operation left behind: the chain of its exception, or its result's `error`. `run`
// runs the awaitable to its end.
template <class Run, class Awaitable>
std::string failure_texts(Run run, Awaitable operation) {
    using Result = decltype(run(std::move(operation)));
    try {
        if constexpr (std::is_void_v<Result>) {
            run(std::move(operation));
        } else if constexpr (requires(const Result& r) { std::string(r.error); }) {
            return run(std::move(operation)).error;
        } else {
            (void)run(std::move(operation));
        }
    } catch (...) {
        return chain_text(std::current_exception());
    }
    return {};
}

// Every record's message, fields and attached exception chain.
inline std::string records_text(const std::vector<vemo_core::LogRecord>& records) {
    std::string text;
    for (const auto& r : records) text += r.message + " " + r.fields.dump() + " " + chain_text(r.exception) + "\n";
    return text;
}

// Records the spans of the case; spans() gives the texts they carry (exception events, status).
class SpanTexts {
public:
    SpanTexts() { vemo_tools::sdk::otel::set_tracer_provider(recorder_); }
    ~SpanTexts() { vemo_tools::sdk::otel::set_tracer_provider(nullptr); }
    SpanTexts(const SpanTexts&) = delete;
    SpanTexts& operator=(const SpanTexts&) = delete;

    [[nodiscard]] std::string text() const {
        std::string out;
        for (const auto& span : recorder_->spans()) {
            out += span.name + ": " + span.status_description + "\n";
            for (const auto& event : span.events) out += event.type + ": " + event.message + "\n";
        }
        return out;
    }

private:
    std::shared_ptr<vemo_tools::sdk::otel::InMemorySpanRecorder> recorder_ =
        std::make_shared<vemo_tools::sdk::otel::InMemorySpanRecorder>();
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `op`, which must end by itself, awaited for at most `guard`: past it the case fails with a
// message instead of hanging.
template <class T>
boost::asio::awaitable<T> guarded(boost::asio::awaitable<T> op, std::chrono::seconds guard) {
    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
        co_return co_await vemo_tools::support::with_timeout(std::move(op), guard);
    } catch (const vemo_tools::support::TimeoutError&) {
        failure = std::current_exception();
    }
    if (seconds_since(start) < static_cast<double>(guard.count())) std::rethrow_exception(failure);
    throw std::runtime_error("the case did not end within its guard of " + std::to_string(guard.count()) + " s");
}

// Whether `text` holds a run of `n` hex digits (a random token the test cannot name).
inline bool has_hex_run(std::string_view text, std::size_t n) {
    std::size_t run = 0;
    for (const char c : text) {
        run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run >= n) return true;
    }
    return false;
}

}  // namespace vemo_test
