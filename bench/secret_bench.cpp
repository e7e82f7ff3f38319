// Masking a failure text that echoes the key it was sent, over and over: a service's error body
// of 1, 8 and 64 MiB, as sent and percent-encoded, with a Scrubber holding the key and two tokens.
// Then hostile shapes, each at 1 and 8 MiB so that the time per byte shows it linear: runs of
// backslashes, runs of "%", near-misses of the key in every form, escapes that shift where a form
// could start, the key's start percent-encoded in a JSON string through \u0025 next to runs that
// end a quoted text, and a key whose encoded forms overlap at every third byte, short and long
// (its length must not change the time per byte).
#include "vemo_tools/support/secret.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

using vemo_tools::support::Scrubber;

constexpr std::string_view KEY = "e2b_53ae1fed82754c17ad8077fbc8bcdd90a4a2c9b5";  // 44 bytes

std::string echoed(std::string_view form, std::size_t size) {
    std::string text;
    text.reserve(size + form.size());
    while (text.size() < size) text += form;
    text.resize(size);
    return text;
}

Scrubber holding_key() {
    Scrubber scrubber;
    scrubber.add(KEY);
    scrubber.add("ea3b0d7f-access-token-1c2d");
    scrubber.add("LOCAL/TEST+SECRET/KEY");
    return scrubber;
}

void mask(benchmark::State& state, const Scrubber& scrubber, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

std::size_t mib(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) << 20; }

void BM_MaskEchoedKey(benchmark::State& state) { mask(state, holding_key(), echoed(KEY, mib(state))); }
BENCHMARK(BM_MaskEchoedKey)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskEchoedEncodedKey(benchmark::State& state) {
    mask(state, holding_key(), echoed("LOCAL%2fTEST%2BSECRET/KEY ", mib(state)));
}
BENCHMARK(BM_MaskEchoedEncodedKey)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The key with its last byte changed, in every form: each one read nearly to its end.
std::string near_misses() {
    const std::string miss = std::string(KEY.substr(0, KEY.size() - 1)) + "x";
    std::string percent;
    std::string json_u;
    for (const char c : miss) {
        percent += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        json_u += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    }
    return miss + " " + percent + " " + json_u + " \\\\\\\"" + miss + "\\\\\\\" ";
}

void BM_MaskHostile(benchmark::State& state, std::string_view unit) {
    mask(state, holding_key(), echoed(unit, mib(state)));
}
BENCHMARK_CAPTURE(BM_MaskHostile, backslashes, std::string_view("\\"))
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MaskHostile, backslash_quote_runs, std::string_view("\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"e2b_5"))
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MaskHostile, percents, std::string_view("%"))
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MaskHostile, percent_shifts, std::string_view("%e2b_%53ae1%fed8%2754%c17a%d807"))
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MaskHostile, unicode_shifts, std::string_view("\\u00e2b_\\u0035\\u00e2b_53ae1fed8275"))
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MaskHostile, json_escaped_percents, std::string_view(R"(\u002565%32b\u005f5\\\\\x\u002B)"))
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskNearMisses(benchmark::State& state) { mask(state, holding_key(), echoed(near_misses(), mib(state))); }
BENCHMARK(BM_MaskNearMisses)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A key "41AAAA…" and the text "%41%41%41…": read from every third byte, the text holds the key
// (every "41" starts one), each form overlapping the next; 8 MiB, the key 16 or 1024 bytes long.
void BM_MaskOverlappingForms(benchmark::State& state) {
    Scrubber scrubber;
    scrubber.add("41" + std::string(static_cast<std::size_t>(state.range(0)) - 2, 'A'));
    mask(state, scrubber, echoed("%41", std::size_t{8} << 20));
}
BENCHMARK(BM_MaskOverlappingForms)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
