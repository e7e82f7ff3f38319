// The CPU time, page faults and peak memory of reading one OpenSandbox run whose stream holds a
// single large event, in pieces of 64 KiB as the network hands them over, with a key to mask as the
// client holds one: an ordinary event under the 16 MiB bound, and events over it that the reader
// salvages. One case per process, so that its peak resident size is its own: run it under
// /usr/bin/time -v for the process's whole peak.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"

namespace {

namespace wire = vemo_tools::sdk::opensandbox::wire;

long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

rusage usage_now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage;
}

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string event_line(std::string_view name) {
    if (name == "result20") return R"({"type":"result","results":{"text/plain":"')" + std::string(20'000'000, 'r') + R"('"}})";
    if (name == "result15") return R"({"type":"result","results":{"text/plain":"')" + std::string(15'000'000, 'r') + R"('"}})";
    if (name == "stdout17") return R"({"type":"stdout","text":")" + std::string(17'000'000, 'x') + R"(\n"})";
    if (name == "error20") {
        return R"({"type":"error","error":{"ename":"ValueError","evalue":")" + std::string(10'000'000, 'e') +
               R"(","traceback":["ValueError: )" + std::string(10'000'000, 'e') + R"("]}})";
    }
    if (name == "deep") {
        std::string line = R"({"type":"result","results":{"application/json":)";
        line.append(16'773'000, '[');
        while (line.size() < 17'800'000) line += "1,";
        return line;
    }
    if (name == "tiny") {
        std::string line = R"({"type":"stdout","text":"a","n":[)";
        while (line.size() < 17'000'000) line += "0,";
        return line + "0]}";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view name = argc > 1 ? argv[1] : "";
    std::string stream = event_line(name);
    if (stream.empty()) {
        std::fprintf(stderr, "usage: vemo_opensandbox_salvage_bench result20|result15|stdout17|error20|deep|tiny\n");
        return 2;
    }
    stream = R"({"type":"init","text":"run-1"})" "\n" + stream + "\n" R"({"type":"execution_complete"})" "\n";
    vemo_core::ScopedLogCapture quiet;  // the WARNING records of a cut, not printed

    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
    }
    const long base = status_kib("VmRSS");
    const rusage start = usage_now();
    wire::EventLineParser parser;
    vemo_tools::support::Scrubber scrubber;
    scrubber.add("os-key-0123456789abcdef0123456789abcdef");
    parser.mask_errors(scrubber);
    wire::ExecutionBuilder builder({}, false);
    const wire::EventLineParser::Sink sink = [&](nlohmann::json&& event) {
        builder.apply(event);
        return !builder.done();
    };
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; at < stream.size() && !builder.done(); at += piece)
        parser.feed(std::string_view(stream).substr(at, piece), sink);
    parser.finish(sink);
    const auto run = builder.take();
    const std::size_t kept = run.text().size() + (run.error ? run.error->value.size() : 0);
    const rusage end = usage_now();
    std::printf("%s: line of %zu bytes, kept %zu bytes, complete %s, error %s, CPU %.3f s, %ld page faults, peak RSS "
                "grew %ld MiB\n",
                std::string(name).c_str(), stream.size(), kept, run.complete ? "yes" : "no", run.error ? "yes" : "no",
                cpu_seconds(end) - cpu_seconds(start), end.ru_minflt - start.ru_minflt,
                (status_kib("VmHWM") - base) / 1024);
    return 0;
}
