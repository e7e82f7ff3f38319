#pragma once
// Internal pieces shared by the E2B wire clients: configuration, requests to the control plane,
// reply parsing and the mapping of service answers onto the E2B exception kinds.

#include "vemo_tools/sdk/e2b/wire.hpp"
#include "vemo_tools/sdk/http/http.hpp"
#include "vemo_tools/support/json_string.hpp"
#include "vemo_tools/support/kept_output.hpp"
#include "vemo_tools/support/options_guard.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_tools::sdk::e2b::wire_detail {

using Json = nlohmann::json;

// The one place replies are parsed; throws http::RemoteProtocolError naming `what` for a reply
// that is not JSON.
[[nodiscard]] Json parse_reply(std::string_view text, std::string_view what);
// The same without throwing for text that is not JSON (none); a failure to allocate passes.
[[nodiscard]] std::optional<Json> try_parse(std::string_view text);
// The JSON text of a request body; none when a string in it is not UTF-8.
[[nodiscard]] std::optional<std::string> try_dump(const Json& body);

// Settings of one call, resolved option -> environment -> default.
struct Config {
    std::optional<support::SecretString> api_key;
    std::string domain;
    std::string api_url;  // no trailing slash
    std::optional<std::string> sandbox_url;
    support::Seconds request_timeout{60};
    http::Client client;
    support::Seconds poll_interval{0.2};
    // Every secret the calls of this configuration send (the key, registry secrets of a build);
    // copies share it.
    support::Scrubber scrubber{};
};

struct ConfigOverrides {
    std::optional<support::SecretString> api_key = std::nullopt;
    std::optional<std::string> domain = std::nullopt;
    std::optional<std::string> api_url = std::nullopt;
    std::optional<std::string> sandbox_url = std::nullopt;
    std::optional<support::Seconds> request_timeout = std::nullopt;
};

[[nodiscard]] Config resolve(const WireOptions& options, const ConfigOverrides& overrides);
// The key, or AuthenticationException before any I/O.
[[nodiscard]] const support::SecretString& require_api_key(const Config& config);

// One HTTP client per set of trusted authorities, shared by every wire client of the process.
[[nodiscard]] http::Client shared_client(const std::optional<std::string>& ca_file);

[[nodiscard]] std::string user_agent();
// application/x-www-form-urlencoded form of a query value ("/" -> "%2F", " " -> "+").
[[nodiscard]] std::string form_encode(std::string_view value);
[[nodiscard]] std::string trim_slash(std::string url);

// Service text that goes into an error message, cut to a bounded length and then masked with
// every secret `config` knows (a secret across the cut is masked whole).
[[nodiscard]] std::string scrub(std::string_view text, const Config& config);

// The message a service error carries: the JSON body's "message", else the body text, else the
// reason phrase; for a body that could not be read, the text that says so.
[[nodiscard]] std::string reply_message(const http::Response& response);

enum class Surface { sandbox, template_ };
// Throws the kind the control plane's status maps to (401, 429, 503, other). Never returns.
[[noreturn]] void raise_api_error(const http::Response& response, Surface surface, const Config& config);

// A control-plane request with the API key; retries a 429 that carries an integer Retry-After
// while the request's time budget lasts. Error statuses are returned.
struct ApiCall {
    std::string method;
    std::string path;  // starting with "/", ids already percent-encoded
    std::optional<Json> body = std::nullopt;
    // GCC 12 crashes on a braced temporary of a call in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};
[[nodiscard]] boost::asio::awaitable<http::Response> api_request(const Config& config, ApiCall call);

// A Dockerfile as template steps, framed as the official SDK frames them: "USER root" and
// "WORKDIR /" first, "USER user" and "WORKDIR /home/user" last unless the file sets them. Words
// are unquoted as Docker does; variable references are passed on as written. Throws
// std::invalid_argument for an instruction that has no step here, or a malformed one.
struct TemplateStep {
    std::string type;
    std::vector<std::string> args;
};
struct DockerfileDefinition {
    std::string image;
    std::vector<TemplateStep> steps;
};
[[nodiscard]] DockerfileDefinition parse_dockerfile(std::string_view content);

// A "bytes" field of the daemon's RPC messages, decoded as the official SDK decodes it: either
// base64 alphabet, padding optional (and allowed between groups), blanks skipped. Throws
// SandboxException for text that is not base64.
[[nodiscard]] std::string decode_rpc_bytes(std::string_view text);

// Whether a daemon of this version needs the default user named on every call (older than 0.4.0).
// An absent or unreadable version counts as a current daemon.
[[nodiscard]] bool envd_needs_default_user(std::string_view version) noexcept;

// Connect error codes as the daemon's RPC layer names them.
[[nodiscard]] int connect_code_number(std::string_view code) noexcept;
[[nodiscard]] std::string connect_code_for_status(int status);
// Throws the kind a Connect error maps to. `message` is already "[code] text".
[[noreturn]] void raise_connect_error(std::string_view code, const std::string& message);

// One line of a code run's NDJSON stream, whatever its length, read as it streams by JSON's rules
// as a reader of whole texts takes them (one JSON object, which a byte order mark may lead,
// well-formed UTF-8, nesting within support::MAX_JSON_DEPTH, numbers of any size): the top-level
// string members a run reads keep the newest `bound` bytes of their text (an error's, which are
// masked, `margin` before them too), which the caller then shares out (support::share_texts);
// everything else is only checked. Memory stays within four times that whatever the line holds;
// each byte costs O(1).
class LineReader {
public:
    enum Member : std::uint8_t { TEXT, NAME, VALUE, TRACEBACK, MEMBER_COUNT };
    // A member whose value was a string: the newest bytes of it, and how many it had.
    using Text = support::KeptText;
    struct Event {
        bool blank = false;  // nothing but blanks
        std::optional<std::string> type;
        std::array<std::optional<Text>, MEMBER_COUNT> members;
        std::size_t line_bytes = 0;
    };

    explicit LineReader(std::size_t bound, std::size_t margin = 0);
    // Throws http::RemoteProtocolError as soon as the line cannot be a JSON object.
    void feed(std::string_view bytes);
    // The line has ended; throws http::RemoteProtocolError when it is not a whole JSON object.
    [[nodiscard]] Event finish();

private:
    // `line`: nothing read yet; `mark`: inside a byte order mark that leads the line; `marked`: after
    // it, where only the object may come, blanks aside (a line of a mark and blanks is not blank).
    enum class Mode : std::uint8_t { line, mark, marked, start, value, first_value, first_key, key, colon, after_value,
                                     string, escape, unicode, number, literal, end };
    enum class Role : std::uint8_t { ignored, key, type, member };

    void step(std::string_view& bytes);
    void scan_string(std::string_view& bytes);
    void begin_value(char c);
    void end_value();
    void end_string();
    void put(std::string_view decoded);
    void flush_high();
    [[noreturn]] static void refuse();

    std::size_t line_bytes_ = 0;
    Mode mode_ = Mode::line;
    Mode after_string_ = Mode::after_value;
    std::string containers_;  // '{' or '[' per open level
    Role role_ = Role::ignored;
    int key_ = -1;            // the top-level member whose value comes next: a Member, 'type' or none
    std::string word_;        // the key or type being read, up to a few bytes
    bool word_long_ = false;
    std::size_t bound_;
    std::size_t margin_;  // kept before an error's texts, which are masked where the bound cuts them
    support::KeptTail current_;
    std::uint32_t utf8_need_ = 0;   // continuation bytes still due
    unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;  // the range of the next one
    std::uint32_t hex_ = 0;
    int hex_digits_ = 0;
    support::Utf16Units units_;
    std::uint8_t number_ = 0;
    std::string_view literal_;
    std::size_t literal_at_ = 0;
    std::size_t ended_ = 0;   // members ended so far
    Event event_;
};

// The readers of the daemon's streams on a body given whole, handed over in pieces of `piece`
// bytes, as the clients read them from the network; they throw what the clients throw.
// A process.Process/Start body (Connect envelopes) read to its end-of-stream envelope:
// the handlers of `options` receive the output pieces.
CommandResult read_process_stream(std::string_view body, std::size_t piece, CommandRunOptions options = {});
// An /execute body (NDJSON); the handlers of `options` receive the output lines, the error is
// masked with `scrubber`. A line longer than `max_line` is read as the client reads one longer
// than support::MAX_EVENT_BYTES.
[[nodiscard]] Execution read_execute_stream(std::string_view body, std::size_t piece, RunCodeOptions options,
                                            std::size_t max_line = support::MAX_EVENT_BYTES,
                                            const support::Scrubber& scrubber = {});

}  // namespace vemo_tools::sdk::e2b::wire_detail
