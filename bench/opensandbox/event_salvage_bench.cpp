// The CPU time, page faults and peak memory of reading one run whose stream holds a single large
// event, in pieces of 64 KiB as the network hands them over, with a key to mask as the client holds
// one: OpenSandbox events under the 16 MiB bound and over it, which the reader salvages; the
// largest events of both backends past it (every text the reader may keep full, an OpenSandbox
// event's other members as many as it keeps, a secret of 64 KiB masked where the bound cuts an
// error's text); and events of both backends just under it made of the tiny values a tree of
// parsed values takes the most memory for. One case per process, so that its peak resident size
// is its own: run it under /usr/bin/time -v for the process's whole peak.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/tiny_values.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/wire_stream.hpp"
#if defined(VEMO_BENCH_WITH_E2B)
#include "vemo_tools/sdk/e2b/wire_detail.hpp"
#endif

namespace {

namespace wire = vemo_tools::sdk::opensandbox::wire;
using vemo_tools::support::MAX_EVENT_BYTES;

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

// A secret of 64 KiB (2 MiB of masking margin before each error text's cut), none of whose bytes
// needs an escape in JSON.
std::string long_secret() {
    std::string secret;
    for (std::size_t i = 0; secret.size() < 64 * 1024; ++i) secret += "sk-" + std::to_string(i * 7919 % 100003) + "-";
    secret.resize(64 * 1024);
    return secret;
}

// A text over the bound whose newest `kept` bytes begin inside `secret` (the cut splits it) and
// hold it whole once more.
std::string text_with_secret(char fill, const std::string& secret, std::size_t kept) {
    const std::size_t size = 17'000'000;
    std::string text(size, fill);
    text.replace(size - kept - secret.size() / 2, secret.size(), secret);
    text.replace(size - kept / 2, secret.size(), secret);
    return text;
}

// "<key>":"<text>"
std::string member(std::string_view key, const std::string& text) {
    return "\"" + std::string(key) + "\":\"" + text + "\"";
}

// The first bytes of the bound as the most values the reader keeps: `count` members of 16-byte
// keys and values (2^18 of them at most), then one text to near the bound.
std::string many_members(int count = 1 << 18) {
    std::string members;
    char entry[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(entry, sizeof entry, "\"m%015d\":\"v%015d\",", i, i);
        members += entry;
    }
    return members + member("pad", std::string(MAX_EVENT_BYTES - members.size() - 1024, 'p'));
}

// An OpenSandbox event of `type` with every text it may keep by its newest bytes over the bound (an
// output's, a result's two, an error's four, the error's `ename` and `evalue` those the record
// reads), `results` and `error` led by other members, and `tail` after them.
std::string seven_texts(std::string_view type, const std::string& results, const std::string& error,
                        const std::string& ename, const std::string& evalue, const std::string& tail = "") {
    const std::string big(17'000'000, 'x');
    return "{\"type\":\"" + std::string(type) + "\",\"results\":{" + results + member("text/plain", big) + "," +
           member("text", big) + "}," + member("text", big) + ",\"error\":{" + error + member("ename", ename) + "," +
           member("name", big) + "," + member("evalue", evalue) + "," + member("value", big) + "}" + tail + "}";
}

// The largest OpenSandbox events: their first 16 MiB as many values as the reader keeps, as members
// or as a value nested past the levels it reads itself, and the texts the record reads splitting
// the secret where the bound cuts them (two texts share it); or text that is not UTF-8, made so.
std::string full_event(std::string_view shape, const std::string& secret) {
    const std::size_t share = MAX_EVENT_BYTES / 2;
    const std::string ename = text_with_secret('n', secret, share);
    const std::string evalue = text_with_secret('v', secret, share);
    if (shape == "error") return seven_texts("error", many_members() + ",", "", ename, evalue);
    if (shape == "result") return seven_texts("result", many_members() + ",", "", ename, evalue);
    if (shape == "nested") {
        // Each member of a nested value costs the reader two values (its ':' and ','), and the
        // levels around it a few: past 2^18 in all the value would be left out.
        return seven_texts("error", "", "", ename, evalue,
                           ",\"o\":{\"p\":{\"q\":{" + many_members((1 << 17) - 16) + "}}}");
    }
    const std::string invalid(17'000'000, '\xff');  // no byte of it starts a character
    return seven_texts("error", "", "\"traceback\":[\"" + std::string(MAX_EVENT_BYTES - 1024, '\xff') + "\"],",
                       invalid, invalid);
}

std::string event_line(std::string_view name, const std::string& secret) {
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
    if (const bool e2b = name.rfind("e2b_under_", 0) == 0; e2b || name.rfind("under_", 0) == 0) {
        // Just under the bound, parsed whole: tiny values in a result's data, which an OpenSandbox
        // run keeps for the caller, or beside an output's text, which is all an E2B run reads.
        const std::string head = e2b ? R"({"type":"stdout","text":"a","n":)"
                                     : R"({"type":"result","results":{"text/plain":"1","application/json":)";
        const std::string values =
            vemo_test::tiny_values(name.substr(name.find("under_") + 6), MAX_EVENT_BYTES - head.size() - 2);
        return values.empty() ? values : head + values + (e2b ? "}" : "}}");
    }
    if (name == "full_error") return full_event("error", secret);
    if (name == "full_result") return full_event("result", secret);
    if (name == "full_nested") return full_event("nested", secret);
    if (name == "full_illformed") return full_event("illformed", secret);
    if (name == "e2b_full_error") {
        // An E2B reader keeps four texts, whatever the type; the error's three share the bound.
        const std::string big(17'000'000, 'x');
        const std::size_t share = MAX_EVENT_BYTES / 3;
        return "{\"type\":\"error\"," + member("text", big) + "," + member("name", text_with_secret('n', secret, share)) +
               "," + member("value", text_with_secret('v', secret, share)) + "," +
               member("traceback", text_with_secret('t', secret, share)) + "}";
    }
    return {};
}

struct Outcome {
    std::size_t kept = 0;
    bool complete = false;
    bool error = false;
};

Outcome read_opensandbox(const std::string& stream, const vemo_tools::support::Scrubber& scrubber) {
    wire::EventLineParser parser;
    parser.mask_errors(scrubber);
    wire::ExecutionBuilder builder({}, false);
    builder.mask_errors([&scrubber](std::string text) { return scrubber.scrub(std::move(text)); });
    const wire::EventLineParser::Sink sink = [&](nlohmann::json&& event) {
        builder.apply(std::move(event));
        return !builder.done();
    };
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; at < stream.size() && !builder.done(); at += piece)
        parser.feed(std::string_view(stream).substr(at, piece), sink);
    parser.finish(sink);
    const auto run = builder.take();
    return {.kept = run.text().size() + (run.error ? run.error->name.size() + run.error->value.size() : 0),
            .complete = run.complete.has_value(),
            .error = run.error.has_value()};
}

#if defined(VEMO_BENCH_WITH_E2B)
Outcome read_e2b(const std::string& stream, const vemo_tools::support::Scrubber& scrubber) {
    const auto run = vemo_tools::sdk::e2b::wire_detail::read_execute_stream(stream, 64 * 1024, {}, MAX_EVENT_BYTES,
                                                                              scrubber);
    std::size_t kept = 0;
    if (run.error) {
        for (const auto* text : {&run.error->name, &run.error->value, &run.error->traceback})
            kept += text->value_or("").size();
    }
    return {.kept = kept, .complete = false, .error = run.error.has_value()};
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string_view name = argc > 1 ? argv[1] : "";
    const bool full = name.find("full") != std::string_view::npos;
    const bool e2b = name.rfind("e2b_", 0) == 0;
    // The rows of the largest events hold a secret of 64 KiB; the others a key as long as a real one.
    const std::string secret = full ? long_secret() : "os-key-0123456789abcdef0123456789abcdef";
    std::string stream = event_line(name, secret);
#if !defined(VEMO_BENCH_WITH_E2B)
    if (e2b) stream.clear();
#endif
    if (stream.empty()) {
        std::fprintf(stderr,
                     "usage: vemo_opensandbox_salvage_bench "
                     "result20|result15|stdout17|error20|deep|tiny|full_error|full_result|full_nested|full_illformed|"
                     "e2b_full_error|under_SHAPE|e2b_under_SHAPE (SHAPE: zeros|strings|arrays|objects|members|nested)\n");
        return 2;
    }
    if (!e2b) stream = R"({"type":"init","text":"run-1"})" "\n" + stream + "\n" R"({"type":"execution_complete"})";
    stream += "\n";
    vemo_core::ScopedLogCapture quiet;  // the WARNING records of a cut, not printed
    vemo_tools::support::Scrubber scrubber;
    scrubber.add(secret);

    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
    }
    const long base = status_kib("VmRSS");
    const rusage start = usage_now();
    Outcome outcome;
#if defined(VEMO_BENCH_WITH_E2B)
    if (e2b) outcome = read_e2b(stream, scrubber);
#endif
    if (!e2b) outcome = read_opensandbox(stream, scrubber);
    const rusage end = usage_now();
    std::printf("%s: line of %zu bytes, kept %zu bytes, complete %s, error %s, CPU %.3f s, %ld page faults, peak RSS "
                "grew %.1f MiB\n",
                std::string(name).c_str(), stream.size(), outcome.kept, outcome.complete ? "yes" : "no",
                outcome.error ? "yes" : "no", cpu_seconds(end) - cpu_seconds(start), end.ru_minflt - start.ru_minflt,
                static_cast<double>(status_kib("VmHWM") - base) / 1024);
    return 0;
}
