/*
 * Reads the daemon's streamed run, one JSON event per line, and builds the run's record from those
 * events. EventLineParser::feed splits each chunk at line breaks and keeps a partial line in
 * pending_. Once a line passes max_line_, it streams that line into a Salvage reader instead of
 * holding it. It hands every object with a string "type" to the sink until the sink returns false,
 * and finish flushes a last unterminated line. ExecutionBuilder::apply then takes each event apart
 * into the Execution and calls the handlers; it ignores anything after a terminal error or
 * execution_complete event, and take moves the record out.
 */
#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/errors.hpp"
#include "vemo_tools/sdk/opensandbox/wire_long_line.hpp"
#include "vemo_tools/support/growing_buffer.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::sdk::opensandbox::wire {

namespace wire_stream_detail {

// Strips ASCII whitespace from both ends and returns a view into the same buffer, so the result
// lives only as long as `s`'s storage.
std::string_view trim(std::string_view s) {
    while (!s.empty() && support::is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && support::is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// substr clamps to `s`'s length, so an `s` shorter than `p` compares unequal rather than throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Falls back to the local wall clock when "timestamp" is missing or not an integer, e.g. a float
// 1.5e12 or a string.
std::int64_t timestamp_of(const nlohmann::json& e) {
    const auto it = e.find("timestamp");
    if (it != e.end() && it->is_number_integer()) return it->get<std::int64_t>();
    return now_ms();
}

// The string under `key`, moved out of the event, which the record takes apart.
std::string take_string(nlohmann::json& e, const char* key) {
    const auto it = e.find(key);
    // An empty string when the key is missing or not a string; the event keeps a moved-from string
    // under `key`.
    return it != e.end() && it->is_string() ? std::move(it->get_ref<std::string&>()) : std::string();
}

// `value` as an ordered_json with its members in the order nlohmann::json holds them (by key), each
// part moved over and let go as soon as it is, so that the two never both hold the whole: a
// result's data may be millions of tiny values. A stack of its own, not one call per level.
nlohmann::ordered_json take_ordered(nlohmann::json&& value) {
    using ordered = nlohmann::ordered_json;
    // A scalar moved over, or an empty container of its kind, with room for all it will hold.
    const auto shell = [](nlohmann::json& from) {
        if (from.is_object()) {
            ordered object = ordered::object();
            object.get_ref<ordered::object_t&>().reserve(from.size());
            return object;
        }
        if (from.is_array()) {
            ordered array = ordered::array();
            array.get_ref<ordered::array_t&>().reserve(from.size());
            return array;
        }
        if (from.is_string()) return ordered(std::move(from.get_ref<std::string&>()));
        return ordered(from);
    };
    struct Frame {
        nlohmann::json source;  // what is still to move over
        ordered* target;        // in a container whose room is never outgrown: it stays put
        std::size_t next = 0;   // of an array's items
    };
    // A scalar root is finished here and pushes no frame; only objects and arrays are walked.
    ordered out = shell(value);
    std::vector<Frame> frames;
    if (out.is_structured()) frames.push_back({std::move(value), &out});
    while (!frames.empty()) {
        Frame& top = frames.back();
        nlohmann::json child;
        ordered* place = nullptr;
        if (top.source.is_object()) {
            auto& members = top.source.get_ref<nlohmann::json::object_t&>();
            if (members.empty()) {
                frames.pop_back();
                continue;
            }
            // std::map keeps keys sorted, so begin() is the smallest key; extract unlinks the
            // node, so its memory goes once `child` and `node` are done with it. E.g.
            // {"b":1,"a":[2]} moves "a" (and its 2) before "b".
            auto node = members.extract(members.begin());
            auto& target = top.target->get_ref<ordered::object_t&>();
            // shell has already moved a string value out of node.mapped(); `child` then holds only
            // the moved-from husk, which gets no frame because `place` is not structured.
            target.emplace_back(std::move(node.key()), shell(node.mapped()));
            child = std::move(node.mapped());
            place = &target.back().second;
        } else {
            auto& items = top.source.get_ref<nlohmann::json::array_t&>();
            if (top.next == items.size()) {
                // Let go as a vector of nulls: a json array of its own would first move its items
                // to a stack as large as itself.
                nlohmann::json::array_t().swap(items);
                frames.pop_back();
                continue;
            }
            // The item left behind is a moved-from value, freed with the whole vector when `next`
            // reaches the end.
            child = std::move(items[top.next++]);
            auto& target = top.target->get_ref<ordered::array_t&>();
            target.push_back(shell(child));
            place = &target.back();
        }
        // The target was reserved to the source's size, so later push_back/emplace_back never
        // reallocates and this pointer stays valid while the frame lives.
        if (place->is_structured()) frames.push_back({std::move(child), place});
    }
    return out;
}

// Accepts an optional '-' and one to nine digits, so std::stoi cannot overflow: the largest,
// 999999999, is below 2^31. "-", "+5" and "12a" are rejected.
bool is_small_integer(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A line of the stream that carries no event we can read: skipped, as the reference SDK does.
void skipped(const std::string& what) {
    static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.opensandbox");
    logger.debug("Skipped " + what + " in the execution stream");
}

// Milliseconds as the service reported them, saturated to the integer's range.
std::int64_t milliseconds_of(const nlohmann::json& value) {
    // An unsigned value above INT64_MAX, e.g. 2^64-1, saturates to INT64_MAX.
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double ms = value.get<double>();
    if (std::isnan(ms)) return 0;
    // INT64_MAX is not exact as a double but 2^63 is; so ms >= 2^63 saturates high. -2^63 itself
    // still casts exactly, hence the strict `<`.
    constexpr double top = 9223372036854775808.0;  // 2^63, exact
    if (ms >= top) return std::numeric_limits<std::int64_t>::max();
    if (ms < -top) return std::numeric_limits<std::int64_t>::min();
    // The cast truncates toward zero: 12.9 gives 12, -0.5 gives 0.
    return static_cast<std::int64_t>(ms);
}

const vemo_core::Logger& stream_logger() {
    static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.opensandbox");
    return logger;
}

[[noreturn]] void malformed(const std::string& what) {
    throw SandboxException(fmt::format("Malformed event in the execution stream: {}", what), "UNEXPECTED_RESPONSE");
}

}  // namespace wire_stream_detail

nlohmann::json parse_json(std::string_view text, std::string_view what) {
    try {
        return support::parse_json<nlohmann::json>(text);
    } catch (const support::JsonError&) {
        // The message carries only the text's size and `what`, never its content; the parser's
        // error is chained as the cause.
        support::raise_from(
            SandboxException(fmt::format("{}: malformed JSON ({} bytes)", what, text.size()), "UNEXPECTED_RESPONSE"),
            std::current_exception());
    }
}

EventLineParser::EventLineParser(std::size_t max_line) : max_line_(max_line) {}

EventLineParser::~EventLineParser() = default;

// Stops at once, with any rest of the chunk unread, after the sink has returned false. A line
// exactly max_line_ bytes long is still held, since the test is strictly greater.
void EventLineParser::feed(std::string_view chunk, const Sink& on_event) {
    while (!chunk.empty() && !stopped_) {
        // With no newline, `piece` is the whole rest of the chunk and the line continues in a
        // later chunk.
        const auto nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        if (salvage_) {
            line_size_ += piece.size();
            salvage_->feed(piece);
        } else if (pending_.size() + piece.size() > max_line_) {
            // From here on the line is read as it arrives, never held whole.
            line_size_ = pending_.size() + piece.size();
            // The held bytes go to the salvage before the new piece, so it sees the line in order.
            // Swapping pending_ with an empty string releases its capacity, not just its contents.
            salvage_ = std::make_unique<Salvage>(max_line_, scrubber_ ? &*scrubber_ : nullptr);
            salvage_->feed(pending_);
            std::string().swap(pending_);
            salvage_->feed(piece);
        } else if (nl == std::string_view::npos) {
            hold(piece);
        }
        // A partial line waits in pending_ or the salvage for the next chunk or finish.
        if (nl == std::string_view::npos) return;
        chunk.remove_prefix(nl + 1);
        // A line that arrived whole in one chunk is parsed in place from `chunk` without copying.
        // One begun earlier, e.g. "{\"type\":" then "\"x\"}\n", is completed in pending_ and
        // parsed there.
        if (salvage_) {
            over_bound(on_event);
        } else if (pending_.empty()) {
            line(piece, on_event);
        } else {
            hold(piece);
            line_held(on_event);
        }
    }
}

void EventLineParser::hold(std::string_view piece) {
    support::reserve_within(pending_, pending_.size() + piece.size(), max_line_, support::JSON_PADDING);
    pending_.append(piece);
}

void EventLineParser::line_held(const Sink& on_event) {
    // clear puts the moved-from pending_ back in a known empty state for the next line.
    const std::string whole = std::move(pending_);
    pending_.clear();
    // `padded` is true only when the moved buffer still has JSON_PADDING spare bytes past its
    // content, which hold() asked for.
    line(whole, on_event, whole.capacity() - whole.size() >= support::JSON_PADDING);
}

// Meant for end of stream: an over-long line goes to over_bound, a held short one is parsed; a
// stream that ended on a newline leaves nothing to do.
void EventLineParser::finish(const Sink& on_event) {
    if (stopped_) return;
    if (salvage_) {
        over_bound(on_event);
        return;
    }
    if (!pending_.empty()) line_held(on_event);
}

void EventLineParser::over_bound(const Sink& on_event) {
    // Taking ownership empties salvage_ even on the early return, so the next line starts fresh;
    // line_size_ is reset when a next salvage begins.
    const std::unique_ptr<Salvage> salvage = std::move(salvage_);
    std::optional<Salvage::Read> read = salvage->take(line_size_);
    nlohmann::json* event = read ? &read->event : nullptr;
    const auto type = event ? event->find("type") : nlohmann::json::iterator();
    // Skips, with a warning, when the salvage could not recover an object whose "type" is a
    // string.
    if (!event || type == event->end() || !type->is_string()) {
        wire_stream_detail::stream_logger().warning(fmt::format(
            "Skipped a line of {} bytes, over the bound of {} bytes of one event in the execution stream", line_size_,
            max_line_));
        return;
    }
    if (read->cut) {
        wire_stream_detail::stream_logger().warning(
            support::event_cut_message(type->get<std::string>(), read->kept, read->dropped, line_size_, max_line_));
    }
    if (!on_event(std::move(*event))) stopped_ = true;
}

void EventLineParser::line(std::string_view text, const Sink& on_event, bool padded) {
    using wire_stream_detail::starts_with;
    text = wire_stream_detail::trim(text);
    // Blank lines, SSE comments (":") and the event:/id:/retry: fields carry no event.
    if (text.empty() || text.front() == ':' || starts_with(text, "event:") || starts_with(text, "id:") ||
        starts_with(text, "retry:"))
        return;
    // "data: {\"type\":\"stdout\"}" is reduced to the JSON after the prefix; a bare JSON line is
    // parsed as it is.
    if (starts_with(text, "data:")) text = wire_stream_detail::trim(text.substr(5));
    if (text.empty()) return;
    std::optional<nlohmann::json> event = support::try_parse_json<nlohmann::json>(text, nullptr, {.padded = padded});
    if (!event) {
        wire_stream_detail::skipped(fmt::format("a line of {} bytes that is not JSON", text.size()));
        return;
    }
    // A valid JSON array or number is skipped here too, since only objects are looked up.
    const auto type = event->is_object() ? event->find("type") : event->end();
    if (!event->is_object() || type == event->end() || !type->is_string()) {
        wire_stream_detail::skipped("an event without a type");
        return;
    }
    if (!on_event(std::move(*event))) stopped_ = true;
}

void ExecutionBuilder::apply(nlohmann::json e) {
    using wire_stream_detail::take_string;
    using wire_stream_detail::timestamp_of;
    const auto type_it = e.find("type");
    // The shape check comes before done_, so a malformed event throws even after the run has
    // ended.
    if (!e.is_object() || type_it == e.end() || !type_it->is_string())
        wire_stream_detail::malformed("an event has no type");
    if (done_) return;  // nothing after the terminal event counts
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "init") {
        ExecutionInit init;
        // The run's id comes from the init event's "text" member and is copied into the record.
        if (auto it = e.find("text"); it != e.end() && it->is_string()) init.id = std::move(it->get_ref<std::string&>());
        init.timestamp = timestamp_of(e);
        execution_.id = init.id;
        if (handlers_.on_init) handlers_.on_init(init);
    } else if (type == "stdout" || type == "stderr") {
        const bool err = type == "stderr";
        auto& list = err ? execution_.logs.stderr : execution_.logs.stdout;
        auto& over = err ? execution_.logs.stderr_over_bound : execution_.logs.stdout_over_bound;
        auto& kept = err ? kept_stderr_ : kept_stdout_;
        OutputMessage message{take_string(e, "text"), timestamp_of(e), err};
        const auto& handler = err ? handlers_.on_stderr : handlers_.on_stdout;
        // Each message counts its text plus the size of its entry. E.g. a 100-byte text costs 100
        // + sizeof(OutputMessage).
        const std::size_t cost = message.text.size() + sizeof(OutputMessage);
        // Once keep_within refuses, the list is emptied with its capacity released and the handler
        // still gets the message, which is not stored.
        if (!support::keep_within(kept, over, cost, max_kept_)) {
            std::vector<OutputMessage>().swap(list);
            if (handler) handler(message);
            return;
        }
        list.push_back(std::move(message));
        if (handler) handler(list.back());
    } else if (type == "result") {
        Result r;
        r.timestamp = timestamp_of(e);
        if (auto it = e.find("results"); it != e.end() && it->is_object()) {
            // "text/plain" wins over "text". It is copied, not moved, because the whole results
            // object is then moved into raw.
            for (const char* key : {"text/plain", "text"}) {
                if (auto t = it->find(key); t != it->end() && t->is_string()) {
                    r.text = t->get<std::string>();
                    break;
                }
            }
            r.raw = wire_stream_detail::take_ordered(std::move(*it));
        }
        execution_.result.push_back(std::move(r));
        if (handlers_.on_result) handlers_.on_result(execution_.result.back());
    } else if (type == "execution_count") {
        if (auto it = e.find("execution_count"); it != e.end() && it->is_number_integer())
            execution_.execution_count = it->get<int>();
    } else if (type == "execution_complete") {
        ExecutionComplete c;
        c.timestamp = timestamp_of(e);
        if (auto it = e.find("execution_time"); it != e.end() && it->is_number()) c.execution_time_ms = wire_stream_detail::milliseconds_of(*it);
        execution_.complete = c;
        done_ = true;
        // Only a foreground command with no earlier error gets exit code 0 on completion.
        if (command_ && !background_ && !execution_.error) execution_.exit_code = 0;
        if (handlers_.on_execution_complete) handlers_.on_execution_complete(c);
    } else if (type == "error") {
        ExecutionError err;
        err.timestamp = timestamp_of(e);
        if (auto it = e.find("error"); it != e.end() && it->is_object()) {
            err.name = take_string(*it, "ename");
            // The "ename"/"evalue" keys win; "name"/"value" are used only when those are missing
            // or empty.
            if (err.name.empty()) err.name = take_string(*it, "name");
            err.value = take_string(*it, "evalue");
            if (err.value.empty()) err.value = take_string(*it, "value");
            if (auto tb = it->find("traceback"); tb != it->end() && tb->is_array()) {
                for (auto& line : *tb)
                    if (line.is_string()) err.traceback.push_back(std::move(line.get_ref<std::string&>()));
            }
        }
        if (command_ && !background_) {
            // The exit code is read before masking, so a mask cannot alter it. E.g. value "137"
            // gives 137, while "-" or "1e3" leave it unset.
            if (wire_stream_detail::is_small_integer(err.value)) execution_.exit_code = std::stoi(err.value);
        }
        // Masking happens before the error is stored or handed to on_error, so neither sees the
        // raw texts.
        if (mask_) {
            err.name = mask_(std::move(err.name));
            err.value = mask_(std::move(err.value));
            for (auto& line : err.traceback) line = mask_(std::move(line));
        }
        execution_.error = std::move(err);
        done_ = true;
        if (handlers_.on_error) handlers_.on_error(*execution_.error);
    }
    // "status", "ping" and unknown types carry nothing for the record.
}

// Moves the record out; the builder's copy is left moved-from, so take is meant to be called once.
Execution ExecutionBuilder::take() { return std::move(execution_); }

}  // namespace vemo_tools::sdk::opensandbox::wire
