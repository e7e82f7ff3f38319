#pragma once
// Reading the daemon's streamed runs: one JSON event per line, raw or as an SSE "data:" line, and
// the execution record the events build. Internal to the wire client; exposed for its tests.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vemo_tools/sdk/opensandbox/models.hpp"
#include "vemo_tools/support/kept_output.hpp"

namespace vemo_tools::sdk::opensandbox::wire {

// Parses a service reply with bounded nesting; throws SandboxException("... malformed JSON",
// "UNEXPECTED_RESPONSE") caused by the parser's error. The one place replies are parsed.
[[nodiscard]] nlohmann::json parse_json(std::string_view text, std::string_view what);

class EventLineParser {
public:
    static constexpr std::size_t DEFAULT_MAX_LINE = support::MAX_EVENT_BYTES;
    explicit EventLineParser(std::size_t max_line = DEFAULT_MAX_LINE);
    EventLineParser(const EventLineParser&) = delete;
    EventLineParser& operator=(const EventLineParser&) = delete;
    ~EventLineParser();

    // Called with each event; returns false when no further event is wanted (the rest is not read).
    using Sink = std::function<bool(nlohmann::json&&)>;

    // The texts of an error event that the bound cuts are masked where it cuts them: a secret
    // the cut splits is masked whole.
    void mask_errors(support::Scrubber scrubber) { scrubber_ = std::move(scrubber); }

    // Hands each complete event of `chunk` to `on_event`. Empty lines, comments and the SSE fields
    // event:/id:/retry: are skipped; so is, with a debug record, a line that is not a JSON object
    // with a string "type". A line longer than the bound is read as it arrives, in time linear in
    // its length and memory of the order of `max_line`: the texts a caller reads of its event by
    // their newest bytes (output's text, a result's "text/plain" and "text", an error's name and
    // value) keep them, sharing the bound; the rest of its event is handed on as its first
    // `max_line` bytes (but those texts) tell it, with the type it names wherever that stands. An
    // event that lost anything to the bound ends the text the caller reads of it (its text, its
    // result's plain text, else the member of the result the bound cut, its error's value) with
    // support::end_cut_text, with a WARNING record; a line that shows no JSON object with a string
    // type is skipped with a WARNING.
    void feed(std::string_view chunk, const Sink& on_event);
    // The last line, when the stream ended without a line break.
    void finish(const Sink& on_event);

private:
    class Salvage;

    // Appends to the line read so far, whose buffer grows to the bound at most and keeps room past
    // it to parse the line where it is.
    void hold(std::string_view piece);
    // The line held has ended.
    void line_held(const Sink& on_event);
    // `padded`: the text's buffer goes on past its end (support::JSON_PADDING).
    void line(std::string_view text, const Sink& on_event, bool padded = false);
    void over_bound(const Sink& on_event);

    std::size_t max_line_;
    std::string pending_;
    bool stopped_ = false;
    std::unique_ptr<Salvage> salvage_;  // the line past the bound, being read
    std::size_t line_size_ = 0;         // the bytes of an over-long line so far
    std::optional<support::Scrubber> scrubber_;
};

// Builds the record of one run from its events, calling the handlers as they arrive.
class ExecutionBuilder {
public:
    // `command`: the exit code is derived (0 on completion, an error's numeric value); `background`
    // leaves it unset.
    ExecutionBuilder(ExecutionHandlers handlers, bool command, bool background = false)
        : handlers_(std::move(handlers)), command_(command), background_(background) {}

    // Past `max_kept` bytes of one stream (each message counted with its entry) its list in the
    // record is emptied and flagged; the handlers still receive every message.
    void bound_output(std::size_t max_kept) noexcept { max_kept_ = max_kept; }
    // Applied to the texts of an error event before anything sees them: they describe a failure
    // and may quote a secret.
    void mask_errors(std::function<std::string(std::string)> mask) { mask_ = std::move(mask); }

    // Applies one event, whose parts the record takes over; an unknown type is skipped. Throws
    // SandboxException for an event that is not an object with a string "type" (the parser never
    // hands such a one on).
    void apply(nlohmann::json event);
    // A terminal event (error or execution_complete) arrived.
    [[nodiscard]] bool done() const noexcept { return done_; }
    [[nodiscard]] Execution take();

private:
    ExecutionHandlers handlers_;
    bool command_;
    bool background_;
    bool done_ = false;
    Execution execution_;
    std::size_t max_kept_ = support::MAX_KEPT_OUTPUT_BYTES;
    std::size_t kept_stdout_ = 0;
    std::size_t kept_stderr_ = 0;
    std::function<std::string(std::string)> mask_;
};

}  // namespace vemo_tools::sdk::opensandbox::wire

namespace vemo_tools::sdk::opensandbox::wire_client_detail {

// The records of the lifecycle API's replies. SandboxException ("UNEXPECTED_RESPONSE") naming
// `fallback` for a reply of another shape.
[[nodiscard]] SandboxInfo parse_sandbox(const nlohmann::json& j, std::string_view fallback);
[[nodiscard]] SnapshotInfo parse_snapshot(const nlohmann::json& j, std::string_view fallback);

}  // namespace vemo_tools::sdk::opensandbox::wire_client_detail
