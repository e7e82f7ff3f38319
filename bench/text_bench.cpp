/*
 * Measures the throughput of the support text helpers: UTF-8 validation, Python-style repr of
 * strings and doubles, base64 encoding and decoding, and shell-style splitting. Each benchmark
 * builds its input once, outside the timed loop, so only the call itself is timed. DoNotOptimize
 * keeps each result alive. The byte-rate benchmarks report iterations times input size, which lets
 * runs of different sizes be compared per byte.
 */
#include "vemo_tools/support/base64.hpp"
#include "vemo_tools/support/shell.hpp"
#include "vemo_tools/support/text.hpp"
#include "vemo_tools/support/utf8.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace vemo_tools::support;

// Appends whole pieces until the text reaches at least size bytes and never truncates, so no
// multi-byte sequence is cut and the text stays valid UTF-8; it may overshoot by up to one piece.
std::string mixed_text(std::size_t size) {
    // The pieces give 2-, 3- and 4-byte UTF-8 sequences, a two-byte no-break space, tabs and
    // newlines, and plain ASCII.
    const std::string pieces[] = {"plain ascii words ", "caf\u00e9 ", "\u65e5\u672c\u8a9e ", "\U0001F600 ",
                                  "tab\there\n", "nbsp\u00a0 "};
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += pieces[i % std::size(pieces)];
    return out;
}

void BM_ValidateUtf8(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateUtf8)->Arg(1 << 20);

void BM_PyReprText(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(py_repr(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PyReprText)->Arg(1 << 16);

void BM_PyReprDouble(benchmark::State& state) {
    // Each pass multiplies by 1.37 and wraps from above 1e300 back to 1e-300, so successive calls
    // format doubles across the exponent range and never reach infinity.
    double value = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(py_repr(value));
        value *= 1.37;
        if (value > 1e300) value = 1e-300;
    }
}
BENCHMARK(BM_PyReprDouble);

void BM_Base64Encode(benchmark::State& state) {
    const Bytes bytes(static_cast<std::size_t>(state.range(0)), '\xa5');
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 20);

// The rate counts encoded characters, roughly 4/3 of the 1 MiB of raw bytes, not the decoded
// output.
void BM_Base64Decode(benchmark::State& state) {
    const std::string text = base64_encode(Bytes(static_cast<std::size_t>(state.range(0)), '\xa5'));
    for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);

void BM_ShellSplit(benchmark::State& state) {
    // The raw string holds a backslash-newline continuation, an escaped quote inside double
    // quotes, single quotes and a backslash-escaped space, so every quoting path of the splitter
    // runs.
    const std::string command = R"(python -m pip install -q "numpy>=1.26" 'pandas<3' --index-url https://x/y \
        --extra "a b\"c" plain\ word)";
    for (auto _ : state) benchmark::DoNotOptimize(shell_split(command));
}
BENCHMARK(BM_ShellSplit);

}  // namespace
