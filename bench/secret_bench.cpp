// Masking a failure text that echoes the key it was sent, over and over: a service's error body
// of 1, 8 and 64 MiB, as sent and percent-encoded, with a Scrubber holding the key and two tokens.
#include "vemo_tools/support/secret.hpp"

#include <benchmark/benchmark.h>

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

void BM_MaskEchoedKey(benchmark::State& state) {
    const std::string text = echoed(KEY, static_cast<std::size_t>(state.range(0)) << 20);
    const Scrubber scrubber = holding_key();
    for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskEchoedKey)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskEchoedEncodedKey(benchmark::State& state) {
    const std::string text = echoed("LOCAL%2fTEST%2BSECRET/KEY ", static_cast<std::size_t>(state.range(0)) << 20);
    const Scrubber scrubber = holding_key();
    for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskEchoedEncodedKey)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
