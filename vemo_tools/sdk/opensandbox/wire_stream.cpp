#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/errors.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/utf8.hpp"

namespace vemo_tools::sdk::opensandbox::wire {

namespace wire_stream_detail {

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t timestamp_of(const nlohmann::json& e) {
    const auto it = e.find("timestamp");
    if (it != e.end() && it->is_number_integer()) return it->get<std::int64_t>();
    return now_ms();
}

std::string string_field(const nlohmann::json& e, const char* key) {
    const auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double ms = value.get<double>();
    if (std::isnan(ms)) return 0;
    constexpr double top = 9223372036854775808.0;  // 2^63, exact
    if (ms >= top) return std::numeric_limits<std::int64_t>::max();
    if (ms < -top) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

const vemo_core::Logger& stream_logger() {
    static const vemo_core::Logger logger = vemo_core::LoggerManager().get_logger("vemo_tools.sdk.opensandbox");
    return logger;
}

// ---- What an over-long line still tells ---------------------------------------------------------

// The value a JSON text cut short began: strings decoded as far as they go, arrays and objects
// closed where the text ends, a number or literal cut in two left out, nesting bounded.
class PrefixReader {
public:
    explicit PrefixReader(std::string_view text) : text_(text) {}

    [[nodiscard]] nlohmann::json read() {
        nlohmann::json out;
        (void)value(out, 0);
        return out;
    }
    // Where the last string value read sits: the one the text ended in, when it ended in one.
    [[nodiscard]] const std::optional<nlohmann::json::json_pointer>& last_string() const noexcept { return last_; }

private:
    // Deeper than any event nests: a line of brackets cannot exhaust the stack.
    static constexpr int MAX_DEPTH = 32;
    enum class Read { NOTHING, PART, WHOLE };

    Read value(nlohmann::json& out, int depth) {
        skip_blank();
        if (at_ >= text_.size()) return Read::NOTHING;
        const char c = text_[at_];
        if (c == '"') {
            ++at_;
            std::string text;
            const bool whole = string(text);
            out = valid(std::move(text));
            last_ = path_;
            return whole ? Read::WHOLE : Read::PART;
        }
        if ((c == '{' || c == '[') && depth < MAX_DEPTH) {
            ++at_;
            return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
        }
        return scalar(out);
    }

    Read object(nlohmann::json& out, int depth) {
        out = nlohmann::json::object();
        skip_blank();
        if (take('}')) return Read::WHOLE;
        for (;;) {
            skip_blank();
            std::string key;
            if (!take('"') || !string(key)) return Read::PART;
            key = valid(std::move(key));
            skip_blank();
            if (!take(':')) return Read::PART;
            path_.push_back(key);
            nlohmann::json member;
            const Read got = value(member, depth);
            path_.pop_back();
            if (got != Read::NOTHING) out[key] = std::move(member);
            if (got != Read::WHOLE) return Read::PART;
            skip_blank();
            if (take('}')) return Read::WHOLE;
            if (!take(',')) return Read::PART;
        }
    }

    Read array(nlohmann::json& out, int depth) {
        out = nlohmann::json::array();
        skip_blank();
        if (take(']')) return Read::WHOLE;
        for (;;) {
            path_.push_back(std::to_string(out.size()));
            nlohmann::json item;
            const Read got = value(item, depth);
            path_.pop_back();
            if (got != Read::NOTHING) out.push_back(std::move(item));
            if (got != Read::WHOLE) return Read::PART;
            skip_blank();
            if (take(']')) return Read::WHOLE;
            if (!take(',')) return Read::PART;
        }
    }

    // A number or literal, read only when something follows it (else it may be cut in two).
    Read scalar(nlohmann::json& out) {
        const std::size_t end = text_.find_first_of(",]} \t\r\n", at_);
        if (end == std::string_view::npos || end == at_) {
            at_ = text_.size();
            return Read::NOTHING;
        }
        nlohmann::json parsed = nlohmann::json::parse(text_.substr(at_, end - at_), nullptr, false);
        if (parsed.is_discarded() || parsed.is_structured()) {
            at_ = text_.size();
            return Read::NOTHING;
        }
        out = std::move(parsed);
        at_ = end;
        return Read::WHOLE;
    }

    // The parser of whole lines refuses ill-formed UTF-8; what is read here is kept, made well-formed.
    static std::string valid(std::string text) {
        return support::is_valid_utf8(text) ? std::move(text) : support::to_valid_utf8(text);
    }

    void skip_blank() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    static void put_code_point(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(std::uint32_t& value) {
        if (text_.size() - at_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_ + static_cast<std::size_t>(i)];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
        }
        at_ += 4;
        return true;
    }

    // Decodes up to the closing quote (true), or as far as the text goes (false): an escape or a
    // character cut in two is left out.
    bool string(std::string& out) {
        while (at_ < text_.size()) {
            const std::size_t run = text_.find_first_of("\"\\", at_);
            const std::size_t end = run == std::string_view::npos ? text_.size() : run;
            out.append(text_.substr(at_, end - at_));
            at_ = end;
            if (at_ >= text_.size()) break;
            if (text_[at_] == '"') {
                ++at_;
                return true;
            }
            if (text_.size() - at_ < 2) break;
            const char e = text_[at_ + 1];
            at_ += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return cut(out);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        const std::size_t before = at_;
                        if (text_.size() - at_ < 6) return cut(out);
                        if (text_[at_] == '\\' && text_[at_ + 1] == 'u') {
                            at_ += 2;
                            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            } else {
                                at_ = before;
                                cp = 0xFFFD;
                            }
                        } else {
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        cp = 0xFFFD;
                    }
                    put_code_point(out, cp);
                    break;
                }
                default: return cut(out);  // not JSON: read no further
            }
        }
        return cut(out);
    }

    // The text ended inside a string: a character whose bytes were cut is left out.
    bool cut(std::string& out) {
        at_ = text_.size();
        std::size_t lead = out.size();
        for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
            --lead;
            const auto u = static_cast<unsigned char>(out[lead]);
            if ((u & 0xC0) != 0x80) {
                const std::size_t need = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
                if (out.size() - lead < need) out.resize(lead);
                break;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    nlohmann::json::json_pointer path_;
    std::optional<nlohmann::json::json_pointer> last_;
};

// The events whose text an over-long line may still deliver in part.
bool carries_text(std::string_view type) {
    return type == "stdout" || type == "stderr" || type == "result" || type == "error";
}

// The event an over-long line carried, read as far as the kept bytes go, with a notice of the cut
// after its last text (the one the bound cut, when it cut one); none when the kept bytes do not
// show an event of a type that carries text, with a text.
std::optional<nlohmann::json> salvage_event(std::string_view kept, std::size_t line_size, std::size_t bound) {
    kept = trim(kept);
    if (starts_with(kept, "data:")) kept = trim(kept.substr(5));
    PrefixReader reader(kept);
    nlohmann::json event = reader.read();
    if (!event.is_object()) return std::nullopt;
    const auto type = event.find("type");
    if (type == event.end() || !type->is_string() || !carries_text(type->get_ref<const std::string&>()))
        return std::nullopt;
    const auto& at = reader.last_string();
    if (!at || *at == nlohmann::json::json_pointer("/type") || !event.contains(*at)) return std::nullopt;
    nlohmann::json& cut = event[*at];
    if (!cut.is_string()) return std::nullopt;
    stream_logger().warning(fmt::format("Kept the first {} bytes of one {} event of {} bytes, over the bound of {} "
                                        "bytes of one event in the execution stream",
                                        kept.size(), type->get_ref<const std::string&>(), line_size, bound));
    auto& text = cut.get_ref<std::string&>();
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += fmt::format("[... output cut: an event of {} bytes passed the bound of {} bytes; its text is kept up to "
                        "the bound ...]\n",
                        line_size, bound);
    return event;
}

[[noreturn]] void malformed(const std::string& what) {
    throw SandboxException(fmt::format("Malformed event in the execution stream: {}", what), "UNEXPECTED_RESPONSE");
}

}  // namespace wire_stream_detail

nlohmann::json parse_json(std::string_view text, std::string_view what) {
    try {
        return support::parse_json<nlohmann::json>(text);
    } catch (const support::JsonError&) {
        support::raise_from(
            SandboxException(fmt::format("{}: malformed JSON ({} bytes)", what, text.size()), "UNEXPECTED_RESPONSE"),
            std::current_exception());
    }
}

void EventLineParser::feed(std::string_view chunk, const Sink& on_event) {
    while (!chunk.empty() && !stopped_) {
        const auto nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        if (oversized_) {
            line_size_ += piece.size();
        } else if (pending_.size() + piece.size() > max_line_) {
            oversized_ = true;
            line_size_ = pending_.size() + piece.size();
            pending_.reserve(max_line_);
            pending_.append(piece.substr(0, max_line_ - pending_.size()));
        }
        if (nl == std::string_view::npos) {
            if (!oversized_) pending_.append(piece);
            return;
        }
        chunk.remove_prefix(nl + 1);
        if (oversized_) {
            over_bound(on_event);
        } else if (pending_.empty()) {
            line(piece, on_event);
        } else {
            pending_.append(piece);
            std::string whole = std::move(pending_);
            pending_.clear();
            line(whole, on_event);
        }
    }
}

void EventLineParser::finish(const Sink& on_event) {
    if (stopped_) return;
    if (oversized_) {
        over_bound(on_event);
        return;
    }
    if (pending_.empty()) return;
    std::string whole = std::move(pending_);
    pending_.clear();
    line(whole, on_event);
}

void EventLineParser::over_bound(const Sink& on_event) {
    oversized_ = false;
    std::optional<nlohmann::json> event;
    {
        const std::string kept = std::move(pending_);
        pending_ = std::string();
        event = wire_stream_detail::salvage_event(kept, line_size_, max_line_);
    }
    if (!event) {
        wire_stream_detail::stream_logger().warning(fmt::format(
            "Skipped a line of {} bytes, over the bound of {} bytes of one event in the execution stream", line_size_,
            max_line_));
        return;
    }
    if (!on_event(std::move(*event))) stopped_ = true;
}

void EventLineParser::line(std::string_view text, const Sink& on_event) {
    using wire_stream_detail::starts_with;
    text = wire_stream_detail::trim(text);
    if (text.empty() || text.front() == ':' || starts_with(text, "event:") || starts_with(text, "id:") ||
        starts_with(text, "retry:"))
        return;
    if (starts_with(text, "data:")) text = wire_stream_detail::trim(text.substr(5));
    if (text.empty()) return;
    nlohmann::json event;
    try {
        event = parse_json(text, "event");
    } catch (const SandboxException&) {
        wire_stream_detail::skipped(fmt::format("a line of {} bytes that is not JSON", text.size()));
        return;
    }
    const auto type = event.is_object() ? event.find("type") : event.end();
    if (!event.is_object() || type == event.end() || !type->is_string()) {
        wire_stream_detail::skipped("an event without a type");
        return;
    }
    if (!on_event(std::move(event))) stopped_ = true;
}

void ExecutionBuilder::apply(const nlohmann::json& e) {
    using wire_stream_detail::string_field;
    using wire_stream_detail::timestamp_of;
    const auto type_it = e.find("type");
    if (!e.is_object() || type_it == e.end() || !type_it->is_string())
        wire_stream_detail::malformed("an event has no type");
    if (done_) return;  // nothing after the terminal event counts
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "init") {
        ExecutionInit init;
        if (auto it = e.find("text"); it != e.end() && it->is_string()) init.id = it->get<std::string>();
        init.timestamp = timestamp_of(e);
        execution_.id = init.id;
        if (handlers_.on_init) handlers_.on_init(init);
    } else if (type == "stdout" || type == "stderr") {
        const bool err = type == "stderr";
        auto& list = err ? execution_.logs.stderr : execution_.logs.stdout;
        auto& over = err ? execution_.logs.stderr_over_bound : execution_.logs.stdout_over_bound;
        auto& kept = err ? kept_stderr_ : kept_stdout_;
        OutputMessage message{string_field(e, "text"), timestamp_of(e), err};
        const auto& handler = err ? handlers_.on_stderr : handlers_.on_stdout;
        const std::size_t cost = message.text.size() + sizeof(OutputMessage);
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
            r.raw = nlohmann::ordered_json::parse(it->dump());
            for (const char* key : {"text/plain", "text"}) {
                if (auto t = it->find(key); t != it->end() && t->is_string()) {
                    r.text = t->get<std::string>();
                    break;
                }
            }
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
        if (command_ && !background_ && !execution_.error) execution_.exit_code = 0;
        if (handlers_.on_execution_complete) handlers_.on_execution_complete(c);
    } else if (type == "error") {
        ExecutionError err;
        err.timestamp = timestamp_of(e);
        if (auto it = e.find("error"); it != e.end() && it->is_object()) {
            err.name = string_field(*it, "ename");
            if (err.name.empty()) err.name = string_field(*it, "name");
            err.value = string_field(*it, "evalue");
            if (err.value.empty()) err.value = string_field(*it, "value");
            if (auto tb = it->find("traceback"); tb != it->end() && tb->is_array()) {
                for (const auto& line : *tb)
                    if (line.is_string()) err.traceback.push_back(line.get<std::string>());
            }
        }
        if (command_ && !background_) {
            if (wire_stream_detail::is_small_integer(err.value)) execution_.exit_code = std::stoi(err.value);
        }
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

Execution ExecutionBuilder::take() { return std::move(execution_); }

}  // namespace vemo_tools::sdk::opensandbox::wire
