#include "vemo_tools/sdk/mcp/session.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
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

struct ClientSession::State {
    using Lock = asio::experimental::channel<void(boost::system::error_code)>;

    std::unique_ptr<Transport> transport;
    ClientSessionOptions options;
    std::optional<InitializeResult> init;
    std::optional<Lock> lock;  // capacity 1: one exchange at a time
    std::int64_t next_id = 0;
    std::string_view kind;
    bool closed = false;

    struct Guard {
        Lock* lock;
        ~Guard() {
            if (lock) lock->try_receive([](boost::system::error_code) {});
        }
    };

    awaitable<Guard> acquire() {
        if (!lock) lock.emplace(co_await asio::this_coro::executor, 1);
        co_await lock->async_send(boost::system::error_code{}, use_awaitable);
        co_return Guard{&*lock};
    }

    void ensure_open() const {
        if (closed || !transport) throw SessionClosed();
    }

    awaitable<Json> receive_message() {
        if (!options.read_timeout_seconds || options.read_timeout_seconds->count() <= 0)
            co_return co_await transport->receive();
        co_return co_await support::with_timeout(transport->receive(), *options.read_timeout_seconds);
    }

    // Handles one incoming message; returns the result when it is the response to `wanted`.
    // Messages that answer no one are dropped: one stray message never ends the session.
    awaitable<std::optional<Json>> dispatch(Json& msg, std::optional<std::int64_t> wanted) {
        if (!msg.is_object()) {
            log_debug(kSessionLogger, "Dropping a message that is not a JSON object", {});
            co_return std::nullopt;
        }
        auto method = msg.find("method");
        auto id = msg.find("id");
        if (method != msg.end()) {
            if (!method->is_string()) {
                log_debug(kSessionLogger, "Dropping a message whose method is not text", {});
                co_return std::nullopt;
            }
            std::string name = method->get<std::string>();
            if (id == msg.end()) {
                log_debug(kSessionLogger, "Received notification", {{"method", name}});
                co_return std::nullopt;
            }
            Json reply = Json::object();
            reply["jsonrpc"] = "2.0";
            reply["id"] = std::move(*id);
            if (name == "ping") {
                reply["result"] = Json::object();
            } else {
                log_debug(kSessionLogger, "Rejecting unsupported server request", {{"method", name}});
                reply["error"] = Json{{"code", METHOD_NOT_FOUND}, {"message", "Method not found"}};
            }
            co_await transport->send(serialize(reply), std::nullopt);
            co_return std::nullopt;
        }
        if (id == msg.end()) {
            log_debug(kSessionLogger, "Dropping a response without an id", {});
            co_return std::nullopt;
        }
        // An error whose id is null answers a request the server could not read; only one request
        // is outstanding at a time, so it is that one's answer.
        const bool unattributed_error = id->is_null() && msg.contains("error");
        if (!wanted || (!unattributed_error && !detail::same_id(*id, *wanted))) {
            log_debug(kSessionLogger, "Dropping response to an unknown request", {});
            co_return std::nullopt;
        }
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
        co_return std::move(*result);
    }

    awaitable<Json> exchange(std::string method, std::optional<Json> params) {
        ensure_open();
        Guard guard = co_await acquire();
        ensure_open();
        const std::int64_t id = next_id++;
        co_await transport->send(serialize(make_request(id, method, std::move(params))), id);
        for (;;) {
            Json msg = co_await receive_message();
            if (msg.is_array()) {
                std::optional<Json> found;
                for (Json& m : msg) {
                    auto r = co_await dispatch(m, id);
                    if (r) found = std::move(r);
                }
                if (found) co_return std::move(*found);
                continue;
            }
            if (auto r = co_await dispatch(msg, id)) co_return std::move(*r);
        }
    }
};

ClientSession::ClientSession(std::unique_ptr<Transport> transport, ClientSessionOptions options)
    : state_(std::make_unique<State>()) {
    state_->kind = transport->kind();
    state_->transport = std::move(transport);
    state_->options = std::move(options);
}

ClientSession::~ClientSession() = default;

awaitable<InitializeResult> ClientSession::initialize() {
    Json info = Json::object();
    info["name"] = state_->options.client_info.name;
    if (state_->options.client_info.title) info["title"] = *state_->options.client_info.title;
    info["version"] = state_->options.client_info.version;
    Json params = Json::object();
    params["protocolVersion"] = LATEST_PROTOCOL_VERSION;
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(info);
    Json raw = co_await state_->exchange("initialize", std::move(params));
    InitializeResult result = parse_initialize_result(raw);
    bool supported = false;
    for (auto v : SUPPORTED_PROTOCOL_VERSIONS) supported = supported || v == result.protocol_version;
    if (!supported)
        throw ProtocolError(fmt::format("the MCP server chose protocol version '{}', which this client does not support",
                                        result.protocol_version));
    state_->transport->set_protocol_version(result.protocol_version);
    co_await send_notification("notifications/initialized");
    state_->init = result;
    co_return result;
}

awaitable<void> ClientSession::send_ping() {
    co_await state_->exchange("ping", std::nullopt);
}

awaitable<ListToolsResult> ClientSession::list_tools(std::optional<std::string> cursor) {
    std::optional<Json> params;
    if (cursor) params = Json{{"cursor", std::move(*cursor)}};
    co_return parse_list_tools_result(co_await state_->exchange("tools/list", std::move(params)));
}

awaitable<CallToolResult> ClientSession::call_tool(std::string name, Json arguments) {
    Json params = Json::object();
    params["name"] = std::move(name);
    params["arguments"] = std::move(arguments);
    co_return parse_call_tool_result(co_await state_->exchange("tools/call", std::move(params)));
}

awaitable<ListResourcesResult> ClientSession::list_resources(std::optional<std::string> cursor) {
    std::optional<Json> params;
    if (cursor) params = Json{{"cursor", std::move(*cursor)}};
    co_return parse_list_resources_result(co_await state_->exchange("resources/list", std::move(params)));
}

awaitable<ReadResourceResult> ClientSession::read_resource(std::string uri) {
    Json params = Json::object();
    params["uri"] = std::move(uri);
    co_return parse_read_resource_result(co_await state_->exchange("resources/read", std::move(params)));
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
    co_return co_await state_->exchange(std::move(method), std::move(params));
}

awaitable<void> ClientSession::send_notification(std::string method, std::optional<Json> params) {
    state_->ensure_open();
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["method"] = std::move(method);
    if (params) msg["params"] = std::move(*params);
    co_await state_->transport->send(serialize(msg), std::nullopt);
}

awaitable<void> ClientSession::close() {
    if (state_->closed || !state_->transport) co_return;
    state_->closed = true;
    std::exception_ptr failure;
    try {
        co_await state_->transport->close();
    } catch (...) {
        failure = std::current_exception();
    }
    // A close that failed or was interrupted still leaves nothing behind: the transport's
    // destructor tears down what the graceful close did not finish.
    state_->transport.reset();
    if (failure) std::rethrow_exception(failure);
}

bool ClientSession::is_closed() const noexcept { return state_->closed; }

const std::optional<InitializeResult>& ClientSession::initialize_result() const noexcept { return state_->init; }

std::string_view ClientSession::transport_kind() const noexcept {
    return state_->kind;
}

}  // namespace vemo_tools::sdk::mcp
