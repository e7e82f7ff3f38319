// Streams 100 MB of output lines through one BoundedOutputSink: throughput, and peak memory as
// the retained bytes (the sink's own storage is bounded by its character budget).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include "vemo_tools/code_interpreter/code_sandbox/utils.hpp"

namespace {

using vemo_tools::code_interpreter::code_sandbox::BoundedOutputSink;

void BM_BoundedOutputSinkStream(benchmark::State& state) {
    const std::size_t line_length = static_cast<std::size_t>(state.range(0));
    const std::size_t total = 100ULL * 1024 * 1024;
    const std::string line(line_length, 'x');
    std::size_t rendered = 0;
    for (auto _ : state) {
        BoundedOutputSink sink;
        for (std::size_t sent = 0; sent < total; sent += line_length + 1) sink.append(line);
        rendered = sink.render().size();
        benchmark::DoNotOptimize(rendered);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.counters["rendered_bytes"] = static_cast<double>(rendered);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_BoundedOutputSinkStream)->Arg(20)->Arg(80)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
