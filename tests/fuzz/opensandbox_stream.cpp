// The streamed runs of the OpenSandbox execution daemon (JSON events per line, raw or SSE), built
// into a run's record: the events and the record do not depend on how the stream is cut. Each input
// is read under two bounds of one line: the usual one of the target, and one short enough that most
// lines pass it. An error's texts never show the secret the client holds, however the bound cuts
// them; a result's data reaches the record as the event held it.
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"

namespace {

namespace os = vemo_tools::sdk::opensandbox;

struct Outcome {
    std::vector<std::string> events;  // dumped
    std::string text;
    std::optional<int> exit_code;
};

std::optional<Outcome> read_run(const std::vector<std::string_view>& pieces, bool command, std::size_t bound) {
    return vemo_fuzz::outcome([&] {
        Outcome o;
        os::wire::EventLineParser parser(bound);
        parser.mask_errors(vemo_fuzz::secret_scrubber());
        os::wire::ExecutionBuilder builder({}, command);
        builder.mask_errors([](std::string text) { return vemo_fuzz::secret_scrubber().scrub(std::move(text)); });
        std::vector<nlohmann::ordered_json> data;  // of each result the record takes
        const os::wire::EventLineParser::Sink sink = [&](nlohmann::json&& event) {
            o.events.push_back(event.dump());
            if (!builder.done() && event.at("type") == "result") {
                const auto results = event.find("results");
                data.push_back(results != event.end() && results->is_object() ? nlohmann::ordered_json(*results)
                                                                               : nlohmann::ordered_json::object());
            }
            builder.apply(std::move(event));
            return !builder.done();
        };
        for (const auto piece : pieces) parser.feed(piece, sink);
        parser.finish(sink);
        auto execution = builder.take();
        if (execution.error) {
            vemo_fuzz::check(execution.error->name.find(vemo_fuzz::SECRET) == std::string::npos &&
                                 execution.error->value.find(vemo_fuzz::SECRET) == std::string::npos,
                             "an error shows no secret");
            for (const auto& line : execution.error->traceback)
                vemo_fuzz::check(line.find(vemo_fuzz::SECRET) == std::string::npos, "an error shows no secret");
        }
        vemo_fuzz::check(execution.result.size() == data.size(), "a record of each result");
        for (std::size_t i = 0; i < data.size(); ++i)
            vemo_fuzz::check(execution.result[i].raw == data[i], "a result's data as the event held it");
        o.text = execution.text();
        o.exit_code = execution.exit_code;
        return o;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vemo_fuzz::Pieces input(data, size);
    const bool command = input.size % 2 == 0;
    for (const std::size_t bound : {std::size_t{4096}, 16 + input.data.size() % 241}) {
        const auto cut = read_run(input.split(), command, bound);
        const auto whole = read_run({input.data}, command, bound);
        vemo_fuzz::check(cut.has_value() == whole.has_value(), "a stream is refused however it is cut");
        if (cut) {
            vemo_fuzz::check(cut->events == whole->events, "the same events however the stream is cut");
            vemo_fuzz::check(cut->text == whole->text && cut->exit_code == whole->exit_code, "the same record");
        }
    }
    return 0;
}
