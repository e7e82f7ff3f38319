// The NDJSON stream of an E2B code run: the record and the lines handed out do not depend on how
// the body is cut, a stream's record never keeps more than its bound, a line past the line bound
// (small here, so that inputs reach it) is refused exactly when it is within the bound, and every
// line a parser of whole JSON texts reads is read as it reads it. An error's texts never show the
// secret the client holds, however the bound cuts them.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/e2b/wire_detail.hpp"
#include "vemo_tools/support/json.hpp"
#include "vemo_tools/support/text.hpp"

namespace {

namespace e2b = vemo_tools::sdk::e2b;

struct Outcome {
    std::vector<std::string> handed;
    std::optional<e2b::ExecutionLogs> logs;
    bool error = false;
};

constexpr std::size_t max_line = 64;

std::optional<Outcome> read_run(std::string_view body, std::size_t piece, std::size_t line_bound = max_line) {
    return vemo_fuzz::outcome([&] {
        Outcome o;
        e2b::RunCodeOptions options;
        options.max_kept_output = 4096;
        options.on_stdout = [&](const e2b::OutputMessage& m) { o.handed.push_back("out:" + m.line.value_or("-")); };
        options.on_stderr = [&](const e2b::OutputMessage& m) { o.handed.push_back("err:" + m.line.value_or("-")); };
        const auto execution =
            e2b::wire_detail::read_execute_stream(body, piece, std::move(options), line_bound, vemo_fuzz::secret_scrubber());
        if (execution.error) {
            for (const auto* text : {&execution.error->name, &execution.error->value, &execution.error->traceback})
                vemo_fuzz::check(!*text || (*text)->find(vemo_fuzz::SECRET) == std::string::npos, "an error shows no secret");
        }
        if (execution.logs) {
            std::size_t kept = 0;
            for (const auto& line : execution.logs->stdout) kept += line.size() + sizeof(std::string);
            vemo_fuzz::check(kept <= 4096, "the record keeps within its bound");
        }
        o.logs = execution.logs;
        o.error = execution.error.has_value();
        return o;
    });
}

// The run as a parser of whole JSON texts reads it, line by line: the lines handed out, whether an
// error came, whether a line that is not an object refuses the run. None where the parser refuses
// a line, which the run may take (JSON's grammar has numbers past the parser's range).
struct AsParsed {
    std::vector<std::string> handed;
    bool error = false;
    bool refused = false;
};

std::optional<AsParsed> as_parsed(std::string_view body) {
    AsParsed out;
    while (!body.empty()) {
        const auto newline = body.find('\n');
        const std::string_view line = body.substr(0, newline);
        body.remove_prefix(newline == std::string_view::npos ? body.size() : newline + 1);
        if (std::all_of(line.begin(), line.end(), vemo_tools::support::is_blank)) continue;
        const auto event = vemo_tools::support::try_parse_json<nlohmann::json>(line);
        if (!event) return std::nullopt;
        if (!event->is_object()) {
            out.refused = true;
            return out;
        }
        const auto text = [&](const char* key) -> std::optional<std::string> {
            const auto found = event->find(key);
            if (found == event->end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        const std::string type = text("type").value_or("");
        if (type == "stdout" || type == "stderr") out.handed.push_back((type == "stdout" ? "out:" : "err:") + text("text").value_or("-"));
        if (type == "error") out.error = true;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vemo_fuzz::Pieces input(data, size);
    const auto cut = read_run(input.data, input.size);
    const auto whole = read_run(input.data, input.data.size() + 1);
    vemo_fuzz::check(cut.has_value() == whole.has_value(), "a body is refused however it is cut");
    const auto unbounded = read_run(input.data, input.data.size() + 1, input.data.size() + 1);
    vemo_fuzz::check(whole.has_value() == unbounded.has_value(), "a line past the bound is refused as within it");
    if (const auto parsed = as_parsed(input.data)) {
        vemo_fuzz::check(unbounded.has_value() != parsed->refused, "a run is refused as a JSON parser reads its lines");
        if (unbounded) {
            vemo_fuzz::check(unbounded->handed == parsed->handed && unbounded->error == parsed->error,
                             "each line read as a JSON parser reads it");
        }
    }
    if (cut) {
        vemo_fuzz::check(cut->handed == whole->handed, "the same lines handed out");
        vemo_fuzz::check(cut->error == whole->error, "the same error");
        vemo_fuzz::check(cut->logs.has_value() == whole->logs.has_value(), "the same logs");
        if (cut->logs)
            vemo_fuzz::check(cut->logs->stdout == whole->logs->stdout && cut->logs->stderr == whole->logs->stderr &&
                                 cut->logs->stdout_over_bound == whole->logs->stdout_over_bound &&
                                 cut->logs->stderr_over_bound == whole->logs->stderr_over_bound,
                             "the same logs");
    }
    return 0;
}
