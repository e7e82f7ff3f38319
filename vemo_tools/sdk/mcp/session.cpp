#include "vemo_tools/sdk/mcp/session.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/sdk/mcp/log.hpp"
#include "vemo_tools/support/async.hpp"

namespace vemo_tools::sdk::mcp {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kSessionLogger = "vemo_tools.sdk.mcp.session";

Json make_request(std::int64_t id, std::string_view method, std::optional<Json> params) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    if (params) msg["params"] = std::move(*params);
    return msg;
}

std::string serialize(const Json& msg) {
    try {
        return msg.dump();
    } catch (const nlohmann::json::exception&) {
        support::raise_from(support::Chained<std::invalid_argument>("MCP message holds text that is not valid UTF-8"),
                            std::current_exception());
    }
}

}  // namespace

ClientSessionOptions ClientSessionOptions::from_json(const Json& kwargs) {
    ClientSessionOptions o;
    if (kwargs.is_null()) return o;
    if (!kwargs.is_object()) throw support::TypeError("session options must be a mapping");
    for (const auto& [key, value] : kwargs.items()) {
        if (key == "read_timeout_seconds") {
            if (value.is_null()) {
                o.read_timeout_seconds.reset();
            } else if (value.is_number()) {
                o.read_timeout_seconds = Seconds(value.get<double>());
            } else {
                throw support::TypeError("read_timeout_seconds must be a number of seconds or null");
            }
        } else if (key == "client_info") {
            if (!value.is_object() || !value.contains("name") || !value["name"].is_string() ||
                !value.contains("version") || !value["version"].is_string())
                throw support::TypeError("client_info must be an object with text 'name' and 'version'");
            o.client_info.name = value["name"].get<std::string>();
            o.client_info.version = value["version"].get<std::string>();
            if (auto t = value.find("title"); t != value.end() && t->is_string()) o.client_info.title = t->get<std::string>();
        } else {
            throw support::TypeError(fmt::format("ClientSession got an unexpected option '{}'", key));
        }
    }
    return o;
}

struct ClientSession::State : std::enable_shared_from_this<State> {
    // One call in flight: the signal that cancels it, from its caller or from close().
    struct Call {
        asio::cancellation_signal signal;
    };
    // A request waiting for its answer.
    struct Pending {
        std::optional<Json> response;  // the whole response message
        std::exception_ptr failure;    // the shared channel failed while this request waited
        std::shared_ptr<support::detail::Event> wake;  // set while the request waits
    };

    std::unique_ptr<Transport> transport;
    ClientSessionOptions options;
    std::optional<InitializeResult> init;
    std::string_view kind;
    std::atomic<bool> closed = false;

    // Held only while calls run, so that a session never keeps a strand of an io_context that is
    // gone (a strand must not outlive its io_context).
    std::mutex strand_mutex;  // guards strand and strand_users
    std::optional<asio::strand<asio::any_io_executor>> strand;
    int strand_users = 0;

    // On the strand only.
    std::set<std::shared_ptr<Call>> calls;
    std::shared_ptr<support::detail::Event> drained;  // set once `calls` empties during close
    std::int64_t next_id = 0;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    bool reading = false;  // a call reads the shared channel for every waiting call

    asio::strand<asio::any_io_executor> enter(const asio::any_io_executor& ex) {
        std::lock_guard lock(strand_mutex);
        if (strand_users++ == 0) strand.emplace(asio::make_strand(ex));
        return *strand;
    }

    void leave() noexcept {
        std::lock_guard lock(strand_mutex);
        if (--strand_users == 0) strand.reset();
    }

    // On the strand: `op` as a call that close() can end.
    template <class T>
    awaitable<T> tracked(std::shared_ptr<Call> call, awaitable<T> op) {
        calls.insert(call);
        struct Untrack {
            State& state;
            std::shared_ptr<Call> call;
            ~Untrack() {
                state.calls.erase(call);
                if (state.calls.empty() && state.drained) state.drained->set();
            }
        } untrack{*this, std::move(call)};
        co_return co_await std::move(op);
    }

    // Runs `op` on the session's strand. The caller's cancellation is passed on there as
    // support::run_on passes it, through a signal that close() can emit too.
    template <class T>
    awaitable<T> run(awaitable<T> op) {
        auto st = enter(co_await asio::this_coro::executor);
        auto call = std::make_shared<Call>();
        const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
        // A session destroyed while this call runs lives on until the call has ended.
        struct Detach {
            asio::cancellation_slot slot;
            std::shared_ptr<State> self;
            ~Detach() {
                if (slot.is_connected()) slot.clear();
                self->leave();
            }
        } detach{caller.slot(), shared_from_this()};
        if (detach.slot.is_connected()) {
            detach.slot.assign([call, st](asio::cancellation_type type) {
                asio::dispatch(st, [call, type] { call->signal.emit(type); });
            });
        }
        auto token = asio::bind_cancellation_slot(call->signal.slot(), use_awaitable);
        auto body = tracked(call, std::move(op));  // named: see the GCC 12 note of support/async.hpp
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await asio::co_spawn(st, std::move(body), std::move(token));
                co_return;
            } else {
                co_return co_await asio::co_spawn(st, std::move(body), std::move(token));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // A call that close() ended reports the closed session, not a cancellation of its own.
        const asio::cancellation_state mine = co_await asio::this_coro::cancellation_state;
        if (closed && support::is_cancellation(failure) && mine.cancelled() == asio::cancellation_type::none)
            support::raise_from(SessionClosed(), failure);
        std::rethrow_exception(failure);
    }

    void ensure_open() const {
        if (closed || !transport) throw SessionClosed();
    }

    static void wake(Pending& p) {
        if (p.wake) std::exchange(p.wake, nullptr)->set();
    }

    // Hands the reading of the shared channel to a waiting call, if any.
    void pass_reading() {
        if (reading) return;
        for (auto& [id, p] : pending) {
            if (p->wake) {
                wake(*p);
                return;
            }
        }
    }

    // Sends the answers route() gave.
    awaitable<void> reply(std::vector<Json> answers) {
        for (const Json& a : answers) {
            std::string text = serialize(a);
            co_await transport->send(std::move(text), std::nullopt);
        }
    }

    // Handles one incoming message: a response goes to the call waiting for it, a server request
    // gets an answer in `answers` to send. `owner` is the request whose own reply stream carried
    // the message. Messages that answer no one are dropped: one stray message never ends the
    // session. Nothing here awaits: a message once received is never lost to a cancellation.
    void route(Json& msg, std::optional<std::int64_t> owner, std::vector<Json>& answers) {
        if (!msg.is_object()) {
            log_debug(kSessionLogger, "Dropping a message that is not a JSON object", {});
            return;
        }
        auto method = msg.find("method");
        auto id = msg.find("id");
        if (method != msg.end()) {
            if (!method->is_string()) {
                log_debug(kSessionLogger, "Dropping a message whose method is not text", {});
                return;
            }
            const std::string& name = method->get_ref<const std::string&>();
            if (id == msg.end()) {
                log_debug(kSessionLogger, "Received notification", {{"method", name}});
                return;
            }
            Json answer = Json::object();
            answer["jsonrpc"] = "2.0";
            answer["id"] = std::move(*id);
            if (name == "ping") {
                answer["result"] = Json::object();
            } else {
                log_debug(kSessionLogger, "Rejecting unsupported server request", {{"method", name}});
                answer["error"] = Json{{"code", METHOD_NOT_FOUND}, {"message", "Method not found"}};
            }
            answers.push_back(std::move(answer));
            return;
        }
        if (id == msg.end()) {
            log_debug(kSessionLogger, "Dropping a response without an id", {});
            return;
        }
        std::shared_ptr<Pending> target;
        if (id->is_null() && msg.contains("error")) {
            // An error whose id is null answers a request the server could not read: the one
            // whose reply carried it, or the only one outstanding.
            if (owner) {
                if (auto it = pending.find(*owner); it != pending.end()) target = it->second;
            } else if (pending.size() == 1) {
                target = pending.begin()->second;
            }
        } else if (id->is_number_unsigned()) {
            const auto v = id->get<std::uint64_t>();
            auto it = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? pending.find(static_cast<std::int64_t>(v))
                          : pending.end();
            if (it != pending.end()) target = it->second;
        } else if (id->is_number_integer()) {
            if (auto it = pending.find(id->get<std::int64_t>()); it != pending.end()) target = it->second;
        } else {
            for (auto& [wanted, p] : pending) {
                if (detail::same_id(*id, wanted)) {
                    target = p;
                    break;
                }
            }
        }
        if (!target || target->response) {
            log_debug(kSessionLogger, "Dropping response to an unknown request", {});
            return;
        }
        target->response.emplace(std::move(msg));
        wake(*target);
    }

    std::vector<Json> route_all(Json& msg, std::optional<std::int64_t> owner) {
        std::vector<Json> answers;
        if (msg.is_array()) {
            for (Json& m : msg) route(m, owner, answers);
        } else {
            route(msg, owner, answers);
        }
        return answers;
    }

    // Reads the shared channel for every waiting call until `mine` has its answer. A failure of the
    // channel fails every call waiting on it; a cancellation passes the reading on.
    awaitable<void> read_for_all(Pending& mine) {
        reading = true;
        struct Release {
            State& state;
            ~Release() {
                state.reading = false;
                state.pass_reading();
            }
        } release{*this};
        std::exception_ptr failure;
        try {
            while (!mine.response) {
                Json msg = co_await transport->receive();
                std::vector<Json> answers = route_all(msg, std::nullopt);
                if (!answers.empty()) co_await reply(std::move(answers));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        if (!support::is_cancellation(failure)) {
            for (auto& [id, p] : pending) {
                if (p.get() == &mine || p->response) continue;
                p->failure = failure;
                wake(*p);
            }
        }
        std::rethrow_exception(failure);
    }

    awaitable<Json> await_response(std::int64_t id, std::shared_ptr<Pending> p) {
        if (transport->replies_per_request()) {
            while (!p->response) {
                Json msg = co_await transport->receive_reply(id);
                std::vector<Json> answers = route_all(msg, id);
                if (!answers.empty()) co_await reply(std::move(answers));
            }
            co_return std::move(*p->response);
        }
        for (;;) {
            if (p->response) co_return std::move(*p->response);
            if (p->failure) std::rethrow_exception(p->failure);
            if (!reading) {
                co_await read_for_all(*p);
                continue;
            }
            p->wake = std::make_shared<support::detail::Event>();
            auto wake = p->wake;  // named: see the GCC 12 note of support/async.hpp
            co_await support::detail::Event::wait(std::move(wake));
        }
    }

    // The "result" of a response message; an error response throws McpError.
    static Json result_of(Json msg) {
        if (auto err = msg.find("error"); err != msg.end()) {
            if (!err->is_object() || !err->contains("code") || !(*err)["code"].is_number_integer())
                throw ProtocolError("malformed error response from the MCP server");
            auto m = err->find("message");
            std::string text = (m != err->end() && m->is_string()) ? m->get<std::string>() : std::string();
            auto data = err->find("data");
            throw McpError((*err)["code"].get<int>(), std::move(text), data != err->end() ? std::move(*data) : Json());
        }
        auto result = msg.find("result");
        if (result == msg.end()) throw ProtocolError("malformed response from the MCP server: no result");
        return std::move(*result);
    }

    // On the strand.
    awaitable<Json> exchange(std::string method, std::optional<Json> params) {
        ensure_open();
        const std::int64_t id = next_id++;
        auto p = std::make_shared<Pending>();
        pending.emplace(id, p);
        struct Forget {
            State& state;
            std::int64_t id;
            ~Forget() {
                state.pending.erase(id);
                if (state.transport) state.transport->end_reply(id);
                state.pass_reading();
            }
        } forget{*this, id};
        std::string text = serialize(make_request(id, method, std::move(params)));
        co_await transport->send(std::move(text), id);
        auto waiting = await_response(id, std::move(p));  // named: see the GCC 12 note of support/async.hpp
        std::optional<Seconds> limit = options.read_timeout_seconds;
        if (limit && limit->count() <= 0) limit.reset();
        Json response = co_await support::with_optional_timeout(std::move(waiting), limit);
        co_return result_of(std::move(response));
    }

    awaitable<void> notify(std::string method, std::optional<Json> params) {
        ensure_open();
        Json msg = Json::object();
        msg["jsonrpc"] = "2.0";
        msg["method"] = std::move(method);
        if (params) msg["params"] = std::move(*params);
        std::string text = serialize(msg);
        co_await transport->send(std::move(text), std::nullopt);
    }

    awaitable<Json> request(std::string method, std::optional<Json> params) {
        auto op = exchange(std::move(method), std::move(params));  // named: see the GCC 12 note of support/async.hpp
        co_return co_await run(std::move(op));
    }

    // The session object is going away: calls in flight end as by close(), and the last of them
    // releases the transport.
    void abandon() {
        closed = true;
        std::optional<asio::strand<asio::any_io_executor>> st;
        {
            std::lock_guard lock(strand_mutex);
            st = strand;
        }
        if (!st) return;  // no call in flight
        asio::dispatch(*st, [self = shared_from_this()] {
            for (const auto& c : std::vector<std::shared_ptr<Call>>(self->calls.begin(), self->calls.end()))
                c->signal.emit(asio::cancellation_type::terminal);
        });
    }

    // On the strand: ends the calls in flight (they fail with SessionClosed), waits until they
    // have left the transport, then closes it.
    awaitable<void> close_on_strand() {
        if (closed.exchange(true) || !transport) co_return;
        if (!calls.empty()) {
            drained = std::make_shared<support::detail::Event>();
            for (const auto& c : std::vector<std::shared_ptr<Call>>(calls.begin(), calls.end()))
                c->signal.emit(asio::cancellation_type::terminal);
            // They unwind at once; the transport must outlive them whatever the caller does.
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
            auto done = drained;  // named: see the GCC 12 note of support/async.hpp
            co_await support::detail::Event::wait(std::move(done));
            co_await asio::this_coro::reset_cancellation_state();
        }
        std::exception_ptr failure;
        try {
            co_await transport->close();
        } catch (...) {
            failure = std::current_exception();
        }
        // A close that failed or was interrupted still leaves nothing behind: the transport's
        // destructor tears down what the graceful close did not finish.
        transport.reset();
        if (failure) std::rethrow_exception(failure);
    }

    awaitable<InitializeResult> initialize_on_strand(Json params) {
        Json raw = co_await exchange("initialize", std::move(params));
        InitializeResult result = parse_initialize_result(std::move(raw));
        bool supported = false;
        for (auto v : SUPPORTED_PROTOCOL_VERSIONS) supported = supported || v == result.protocol_version;
        if (!supported)
            throw ProtocolError(fmt::format(
                "the MCP server chose protocol version '{}', which this client does not support", result.protocol_version));
        transport->set_protocol_version(result.protocol_version);
        co_await notify("notifications/initialized", std::nullopt);
        init = result;
        co_return result;
    }
};

ClientSession::ClientSession(std::unique_ptr<Transport> transport, ClientSessionOptions options)
    : state_(std::make_shared<State>()) {
    state_->kind = transport->kind();
    state_->transport = std::move(transport);
    state_->options = std::move(options);
}

ClientSession::~ClientSession() {
    if (state_) state_->abandon();
}

awaitable<InitializeResult> ClientSession::initialize() {
    Json info = Json::object();
    info["name"] = state_->options.client_info.name;
    if (state_->options.client_info.title) info["title"] = *state_->options.client_info.title;
    info["version"] = state_->options.client_info.version;
    Json params = Json::object();
    params["protocolVersion"] = LATEST_PROTOCOL_VERSION;
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(info);
    auto op = state_->initialize_on_strand(std::move(params));  // named: see the GCC 12 note of support/async.hpp
    co_return co_await state_->run(std::move(op));
}

awaitable<void> ClientSession::send_ping() {
    co_await state_->request("ping", std::nullopt);
}

awaitable<ListToolsResult> ClientSession::list_tools(std::optional<std::string> cursor) {
    std::optional<Json> params;
    if (cursor) params = Json{{"cursor", std::move(*cursor)}};
    co_return parse_list_tools_result(co_await state_->request("tools/list", std::move(params)));
}

awaitable<CallToolResult> ClientSession::call_tool(std::string name, Json arguments) {
    Json params = Json::object();
    params["name"] = std::move(name);
    params["arguments"] = std::move(arguments);
    co_return parse_call_tool_result(co_await state_->request("tools/call", std::move(params)));
}

awaitable<ListResourcesResult> ClientSession::list_resources(std::optional<std::string> cursor) {
    std::optional<Json> params;
    if (cursor) params = Json{{"cursor", std::move(*cursor)}};
    co_return parse_list_resources_result(co_await state_->request("resources/list", std::move(params)));
}

awaitable<ReadResourceResult> ClientSession::read_resource(std::string uri) {
    Json params = Json::object();
    params["uri"] = std::move(uri);
    co_return parse_read_resource_result(co_await state_->request("resources/read", std::move(params)));
}

awaitable<std::vector<Tool>> ClientSession::list_all_tools() {
    std::vector<Tool> all;
    std::optional<std::string> cursor;
    for (int page = 0; page < MAX_LIST_PAGES; ++page) {
        ListToolsResult r = co_await list_tools(cursor);
        std::move(r.tools.begin(), r.tools.end(), std::back_inserter(all));
        if (!r.next_cursor) co_return all;
        cursor = std::move(r.next_cursor);
    }
    throw ProtocolError(fmt::format("the MCP server's tool listing goes on past {} pages", MAX_LIST_PAGES));
}

awaitable<std::vector<Resource>> ClientSession::list_all_resources() {
    std::vector<Resource> all;
    std::optional<std::string> cursor;
    for (int page = 0; page < MAX_LIST_PAGES; ++page) {
        ListResourcesResult r = co_await list_resources(cursor);
        std::move(r.resources.begin(), r.resources.end(), std::back_inserter(all));
        if (!r.next_cursor) co_return all;
        cursor = std::move(r.next_cursor);
    }
    throw ProtocolError(fmt::format("the MCP server's resource listing goes on past {} pages", MAX_LIST_PAGES));
}

awaitable<Json> ClientSession::send_request(std::string method, std::optional<Json> params) {
    co_return co_await state_->request(std::move(method), std::move(params));
}

awaitable<void> ClientSession::send_notification(std::string method, std::optional<Json> params) {
    auto op = state_->notify(std::move(method), std::move(params));  // named: see the GCC 12 note of support/async.hpp
    co_await state_->run(std::move(op));
}

awaitable<void> ClientSession::close() {
    if (state_->closed) co_return;
    auto st = state_->enter(co_await asio::this_coro::executor);
    struct Leave {
        State& state;
        ~Leave() { state.leave(); }
    } leave{*state_};
    auto op = state_->close_on_strand();  // named: see the GCC 12 note of support/async.hpp
    co_await support::run_on(std::move(st), std::move(op));
}

bool ClientSession::is_closed() const noexcept { return state_->closed; }

const std::optional<InitializeResult>& ClientSession::initialize_result() const noexcept { return state_->init; }

std::string_view ClientSession::transport_kind() const noexcept {
    return state_->kind;
}

}  // namespace vemo_tools::sdk::mcp
