// Reading JSON objects from outside: one object of many members whose keys share one std::hash
// value (a peer aiming at a hash table) or are ordinary keys of the same length, with this
// library's reader and with nlohmann's (whose objects are std::map); and a tools/list answer of
// many small objects, with this library's reader and nlohmann's ordered one, which looks for a
// repeated key among the members before it. The file builds against older trees as it is.
#include "vemo_tools/support/json.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/colliding_keys.hpp"

namespace {

using vemo_tools::support::parse_json;

// The text of an object of `members` keys, crafted (sharing one hash value) or ordinary (as long).
const std::string& object_text(bool crafted, std::size_t members) {
    static std::map<std::pair<bool, std::size_t>, std::string> made;
    auto& text = made[{crafted, members}];
    if (!text.empty()) return text;
    std::vector<std::string> keys;
    if (crafted) {
        keys = vemo_test::colliding_keys(members);
    } else {
        keys.reserve(members);
        for (std::size_t i = 0; i < members; ++i) keys.push_back(fmt::format("{:016}", i));
    }
    text = vemo_test::json_object_of(keys);
    return text;
}

void object_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"crafted", "members"})->ArgsProduct({{0, 1}, {40'000, 1'000'000}})->Unit(benchmark::kMillisecond);
}

void BM_JsonObjectOurs(benchmark::State& state) {
    const std::string& text = object_text(state.range(0) != 0, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_json<nlohmann::ordered_json>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonObjectOurs)->Apply(object_args);

void BM_JsonObjectNlohmannMap(benchmark::State& state) {
    const std::string& text = object_text(state.range(0) != 0, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonObjectNlohmannMap)->Apply(object_args);

// A tools/list answer: each tool an object of a few members, with an input schema of a few
// properties, as MCP servers describe their tools.
std::string tools_list_answer(std::size_t tools) {
    std::string text = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)";
    for (std::size_t i = 0; i < tools; ++i) {
        if (i) text += ',';
        text += fmt::format(
            R"({{"name":"tool_{0}","title":"Tool {0}","description":"Does the work of tool {0} on the text it is given and returns the outcome.",)"
            R"("inputSchema":{{"type":"object","properties":{{"message":{{"type":"string","description":"The text to work on"}},)"
            R"("count":{{"type":"integer","minimum":1,"maximum":100,"default":1,"description":"How many times"}},)"
            R"("mode":{{"type":"string","enum":["fast","exact","verbose"]}}}},"required":["message"],)"
            R"("additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"}},)"
            R"("annotations":{{"readOnlyHint":{1},"openWorldHint":false}}}})",
            i, i % 2 == 0 ? "true" : "false");
    }
    text += "]}}";
    return text;
}

void BM_ToolsListOurs(benchmark::State& state) {
    const std::string text = tools_list_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_json<nlohmann::ordered_json>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToolsListOurs)->ArgName("tools")->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ToolsListNlohmannOrdered(benchmark::State& state) {
    const std::string text = tools_list_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToolsListNlohmannOrdered)->ArgName("tools")->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
