/*
 * Reads what the server sends. Text is parsed into JSON, and a JSON error is turned into a
 * ProtocolError that keeps it as its cause. A response, or any element of a batch, is matched to a
 * request id that may come back as a number or as numeric text.
 */
#include "vemo_tools/sdk/mcp/transport.hpp"

#include <algorithm>
#include <cstdlib>

#include "vemo_tools/sdk/mcp/errors.hpp"
#include "vemo_tools/support/json.hpp"

namespace vemo_tools::sdk::mcp::detail {

Json parse_message(std::string_view text, bool padded) {
    try {
        return support::parse_json(text, {.padded = padded});
    } catch (const support::JsonError& e) {
        support::raise_from(ProtocolError(std::string("malformed message from the MCP server: ") + e.what()),
                            std::current_exception());
    }
}

bool same_id(const Json& id, std::int64_t wanted) {
    if (id.is_number_integer()) return id.get<std::int64_t>() == wanted;
    // A float id matches when it is equal in value: 7.0 answers request 7.
    if (id.is_number_float()) return id.get<double>() == static_cast<double>(wanted);
    if (!id.is_string()) return false;
    const auto& text = id.get_ref<const std::string&>();
    // Empty text, or text longer than 32 characters, is refused before strtod. The whole text must
    // be consumed, so "7" and "7.0" match 7 but "7x" does not.
    if (text.empty() || text.size() > 32) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && v == static_cast<double>(wanted);
}

bool answers(const Json& msg, std::int64_t id) {
    auto one = [id](const Json& m) {
        // A message carrying "method" is a request or notification from the server, never an
        // answer.
        if (!m.is_object() || m.contains("method")) return false;
        auto i = m.find("id");
        if (i == m.end()) return false;
        // An error with a null id counts as answering whichever request is asked about.
        if (m.contains("error") && (i->is_null() || same_id(*i, id))) return true;
        return m.contains("result") && same_id(*i, id);
    };
    if (msg.is_array()) return std::any_of(msg.begin(), msg.end(), one);
    return one(msg);
}

}  // namespace vemo_tools::sdk::mcp::detail
