// End to end over the wire: the E2B backend and template builder with no client installed (so the
// wire clients serve them) against the local E2B service; and the official JavaScript SDKs
// against the same service, which is what makes its answers trustworthy.

#include "tests/code_interpreter/upload_cut.hpp"
#include "tests/e2b/wire_peer.hpp"
#include "tests/hostile_measure.hpp"
#include "tests/hostile_provider.hpp"
#include "tests/http/test_server.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/e2b_sandbox.hpp"
#include "vemo_tools/code_interpreter/code_template/e2b_template_builder.hpp"
#include "vemo_tools/sdk/e2b/sandbox.hpp"
#include "vemo_tools/sdk/e2b/template.hpp"
#include "vemo_tools/sdk/e2b/wire.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wire_e2e_test {

namespace sandbox_ns = vemo_tools::code_interpreter::code_sandbox;
namespace template_ns = vemo_tools::code_interpreter::code_template;
using vemo_test::e2b::LocalE2B;
using vemo_test::e2b::PointedAt;
using vemo_test::e2b::run;
using namespace std::chrono_literals;

constexpr const char* api_key = "e2e-secret-key";


// GCC 12 reports a mismatched new/delete in Asio's coroutine frame allocator for this frame; both
// sides are Asio's own aligned allocation, so the report is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> session(std::vector<sandbox_ns::ExecutionResult>& results,
                                     std::vector<std::string>& streamed, std::optional<std::string>& downloaded,
                                     std::string& sandbox_id) {
    auto sandbox = co_await sandbox_ns::E2BSandbox::create(api_key);
    sandbox_id = sandbox->sandbox_id().value_or("");

    sandbox_ns::ExecuteCodeOptions first;
    first.on_stdout = [&](std::string_view line) { streamed.emplace_back(line); };
    results.push_back(co_await sandbox->execute_code("x = 41\nprint('first')", std::move(first)));
    sandbox_ns::ExecuteCodeOptions second;
    second.on_stdout = [&](std::string_view line) { streamed.emplace_back(line); };
    results.push_back(co_await sandbox->execute_code("print(x + 1)", std::move(second)));

    sandbox_ns::ExecuteCodeOptions third;
    results.push_back(co_await sandbox->execute_code("def f():\n    raise ValueError('bad value')\nf()", std::move(third)));
    sandbox_ns::ExecuteCommandOptions command;
    results.push_back(co_await sandbox->execute_command("echo from-shell", std::move(command)));

    sandbox_ns::ExecuteCodeOptions upload;
    upload.files.push_back(vemo_inference::Attachment::from_bytes(std::string("bytes\0\xff", 7), "data.bin"));
    results.push_back(co_await sandbox->execute_code("print('uploaded')", std::move(upload)));
    sandbox_ns::DownloadOptions download;
    downloaded = co_await sandbox->download_file("/files/data.bin", std::move(download));

    co_await sandbox->terminate();
}
#pragma GCC diagnostic pop

TEST(WireEndToEnd, SandboxRunsCodeCommandsAndFilesThroughTheDefaultWireClient) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;

    std::vector<sandbox_ns::ExecutionResult> results;
    std::vector<std::string> streamed;
    std::optional<std::string> downloaded;
    std::string sandbox_id;
    run(session(results, streamed, downloaded, sandbox_id));

    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].status, sandbox_ns::ExecutionStatus::SUCCESS);
    EXPECT_EQ(results[1].status, sandbox_ns::ExecutionStatus::SUCCESS);
    EXPECT_EQ(results[1].stdout, "42\n");
    EXPECT_THAT(streamed, ::testing::ElementsAre("first", "42"));

    EXPECT_EQ(results[2].status, sandbox_ns::ExecutionStatus::ERROR);
    EXPECT_THAT(results[2].error, ::testing::StartsWith("Traceback"));
    EXPECT_THAT(results[2].error, ::testing::HasSubstr("in f"));
    EXPECT_THAT(results[2].error, ::testing::EndsWith("ValueError: bad value"));

    EXPECT_EQ(results[3].status, sandbox_ns::ExecutionStatus::SUCCESS);
    EXPECT_THAT(results[3].stdout, ::testing::HasSubstr("from-shell"));
    EXPECT_EQ(results[4].status, sandbox_ns::ExecutionStatus::SUCCESS);

    ASSERT_TRUE(downloaded.has_value());
    EXPECT_EQ(*downloaded, std::string("bytes\0\xff", 7));
    EXPECT_EQ(peer.stats()["signed_reads"].get<int>(), 1);  // through the signed URL, not the fallback

    // Terminated: the service no longer knows the sandbox.
    EXPECT_EQ(peer.raw("GET", "/sandboxes/" + sandbox_id, {{"X-API-KEY", api_key}}).status, 404);
    for (const auto& record : logs.records()) {
        EXPECT_THAT(record.message + record.fields.dump(), ::testing::Not(::testing::HasSubstr(api_key)));
    }
}

// `code` run once in a sandbox of its own, under a generous limit.
sandbox_ns::ExecutionResult run_in_new_sandbox(std::string code, sandbox_ns::OutputCallback on_stdout) {
    return run([&]() -> boost::asio::awaitable<sandbox_ns::ExecutionResult> {
        auto sandbox = co_await sandbox_ns::E2BSandbox::create(api_key);
        sandbox_ns::ExecuteCodeOptions options;
        options.timeout = 300s;
        options.on_stdout = std::move(on_stdout);
        auto result = co_await sandbox->execute_code(std::move(code), std::move(options));
        co_await sandbox->terminate();
        co_return result;
    }());
}

// The WARNING records of `logs`.
std::vector<std::string> warnings(const vemo_core::ScopedLogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.level == vemo_core::LogLevel::warning) out.push_back(r.message);
    }
    return out;
}

// A run whose output passes the memory bound succeeds with the newest lines, headed by the
// truncation notice, and a WARNING record; its callback saw every line.
TEST(WireEndToEnd, OutputPastTheMemoryBoundKeepsItsNewestLines) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;
    std::size_t lines = 0;
    std::string last;
    // 36 MB: past the 32 MiB bound.
    const auto printed = run_in_new_sandbox(
        "for i in range(36000): print(f'{i:06d}' + 'y' * 994)\nprint('end', file=__import__('sys').stderr)",
        [&](std::string_view line) {
            ++lines;
            last = line;
        });
    EXPECT_EQ(printed.status, sandbox_ns::ExecutionStatus::SUCCESS) << printed.error;
    EXPECT_EQ(lines, 36000u);
    EXPECT_EQ(last, "035999" + std::string(994, 'y'));
    EXPECT_EQ(printed.stdout.rfind(sandbox_ns::OUTPUT_TRUNCATED, 0), 0u);
    EXPECT_LE(printed.stdout.size() - printed.stdout.find('\n') - 1, sandbox_ns::MAX_STREAMED_OUTPUT_CHARS);
    EXPECT_THAT(printed.stdout, ::testing::EndsWith("\n035999" + std::string(994, 'y')));
    EXPECT_EQ(printed.stderr, "end\n");
    EXPECT_THAT(warnings(logs), ::testing::ElementsAre(::testing::StartsWith("The run's stdout passed the 32 MiB kept in memory: the result keeps its last 256K characters; ")));
}

// CPU seconds (user and system) this process has used so far.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One output line past every bound of ours (one event's 16 MiB, the stream's record of 32 MiB, and
// for 70,000,000 characters the 64 MiB the reader once refused): the run keeps its own status; the
// callback receives the newest text the reader kept, then a line saying how many bytes it dropped;
// the result keeps its newest characters after the notice; WARNINGs say what was cut; what the run
// writes next is kept; and memory stays within the reader's bound whatever the line's length.
TEST(WireEndToEnd, AGiantOutputLineKeepsItsTailWithinTheBudget) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    for (const std::size_t characters : {std::size_t{48'000'000}, std::size_t{70'000'000}}) {
        SCOPED_TRACE(characters);
        const vemo_core::ScopedLogCapture logs;
        std::vector<std::string> forwarded;
        const vemo_test::PeakGrowth memory;
        const double cpu = cpu_seconds();
        const auto printed = run_in_new_sandbox(
            "import sys\nprint('x' * " + std::to_string(characters - 1) + " + 'y')\nprint('after', file=sys.stderr)",
            [&](std::string_view line) { forwarded.emplace_back(line); });
        const long grew = memory.kib();
        std::printf("[giant line] e2b, %zu characters: peak grew %ld MiB, CPU %.2f s\n", characters, grew / 1024,
                    cpu_seconds() - cpu);
        EXPECT_EQ(printed.status, sandbox_ns::ExecutionStatus::SUCCESS) << printed.error;
        EXPECT_EQ(printed.stderr, "after\n");

        ASSERT_EQ(forwarded.size(), 1u);
        const std::string& message = forwarded.front();
        const std::size_t cut_at = message.rfind('\n');
        ASSERT_NE(cut_at, std::string::npos);
        const std::string_view kept = std::string_view(message).substr(0, cut_at);  // without print's line break
        EXPECT_LE(kept.size() + 1, vemo_tools::support::MAX_EVENT_BYTES);
        EXPECT_EQ(kept.find_first_not_of('x'), kept.size() - 1);
        EXPECT_EQ(kept.back(), 'y');
        const std::size_t dropped = characters + 1 - (kept.size() + 1);
        EXPECT_THAT(message.substr(cut_at + 1),
                    ::testing::AllOf(::testing::StartsWith("[... output cut: an event of "),
                                     ::testing::EndsWith("; " + std::to_string(dropped) +
                                                         " bytes of its text were dropped ...]")));

        // The sink's newest characters of what the callback received.
        const std::size_t tail = sandbox_ns::MAX_STREAMED_OUTPUT_CHARS - 1;
        EXPECT_TRUE(printed.stdout ==
                    sandbox_ns::output_truncated_notice(message.size() - tail, false) + "\n" +
                        message.substr(message.size() - tail))
            << printed.stdout.size() << " bytes: " << printed.stdout.substr(0, 100);
        EXPECT_THAT(warnings(logs),
                    ::testing::UnorderedElementsAre(::testing::StartsWith("The run's stdout passed the 32 MiB kept in memory: the result keeps its last 256K characters; "),
                                                    ::testing::AllOf(::testing::StartsWith("Cut one stdout event of "),
                                                                     ::testing::EndsWith(
                                                                         ": its text kept " + std::to_string(kept.size() + 1) +
                                                                         " bytes and lost " + std::to_string(dropped)))));
        // The reader's line up to the bound, then the newest text it keeps, and the result; one copy
        // of the line more passes it.
        EXPECT_LT(grew, 64 * 1024 + vemo_test::sanitizer_margin_kib());
    }
}

// An error whose event passes the bound: the run is the code's error, its text the newest part of
// what the event carried, the cut said in the text the caller reads and in a WARNING.
TEST(WireEndToEnd, AnErrorPastTheEventBoundIsCutAndSaysSo) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;
    const vemo_test::PeakGrowth memory;
    // The value and the traceback that quotes it: 40 MB in one event.
    const auto raised = run_in_new_sandbox("raise ValueError('v' * 20_000_000)", nullptr);
    const long grew = memory.kib();
    std::printf("[giant error] e2b: peak grew %ld MiB\n", grew / 1024);
    EXPECT_EQ(raised.status, sandbox_ns::ExecutionStatus::ERROR);
    EXPECT_LE(raised.error.size(), vemo_tools::support::MAX_EVENT_BYTES + 1024);
    // The traceback's newest text and the cut, then the summary of name and value (found, not
    // matched: a failure must not print megabytes).
    const std::size_t cut_at = raised.error.find("v\n[... output cut: an event of ");
    EXPECT_NE(cut_at, std::string::npos);
    EXPECT_NE(raised.error.find(" bytes of its text were dropped ...]\n\nValueError: vvv", cut_at), std::string::npos);
    EXPECT_EQ(raised.error.find_first_not_of('v', raised.error.rfind("ValueError: ") + 12), std::string::npos);
    EXPECT_THAT(warnings(logs), ::testing::ElementsAre(::testing::StartsWith("Cut one error event of ")));
    // The reader's line up to the bound, its texts within the bound each, and the result; a reader
    // that keeps the 40 MB event whole passes it.
    EXPECT_LT(grew, 80 * 1024 + vemo_test::sanitizer_margin_kib());
}

// A command whose output passes the memory bound likewise exits "success" with its newest lines
// after the notice, and one WARNING.
TEST(WireEndToEnd, CommandOutputPastTheMemoryBoundKeepsItsNewestLines) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;
    const auto printed = run([&]() -> boost::asio::awaitable<sandbox_ns::ExecutionResult> {
        auto sandbox = co_await sandbox_ns::E2BSandbox::create(api_key);
        sandbox_ns::ExecuteCommandOptions options;
        options.timeout = 300s;
        // 36 MB: past the 32 MiB bound.
        auto result = co_await sandbox->execute_command(
            "awk 'BEGIN { s = sprintf(\"%994s\", \"\"); gsub(/ /, \"y\", s);"
            " for (i = 0; i < 36000; i++) printf \"%06d%s\\n\", i, s }'; echo end >&2",
            std::move(options));
        co_await sandbox->terminate();
        co_return result;
    }());
    EXPECT_EQ(printed.status, sandbox_ns::ExecutionStatus::SUCCESS) << printed.error;
    EXPECT_EQ(printed.stdout.rfind(sandbox_ns::OUTPUT_TRUNCATED, 0), 0u);
    EXPECT_LE(printed.stdout.size() - printed.stdout.find('\n') - 1, sandbox_ns::MAX_STREAMED_OUTPUT_CHARS);
    EXPECT_THAT(printed.stdout, ::testing::EndsWith("\n035998" + std::string(994, 'y') + "\n035999" + std::string(994, 'y')));
    EXPECT_EQ(printed.stderr, "end\n");
    EXPECT_THAT(warnings(logs), ::testing::ElementsAre(::testing::StartsWith("The run's stdout passed the 32 MiB kept in memory: the result keeps its last 256K characters; ")));
}

// A command writing bytes that start no character (ill-formed UTF-8) and never break a line: they
// count toward the bound as any text does, so the result keeps the budget's newest bytes, a WARNING
// says so, and memory stays within the stream's record, however long the command writes.
TEST(WireEndToEnd, CommandOutputOfIllFormedBytesWithoutALineBreakStaysBounded) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;
    const vemo_test::PeakGrowth memory;
    const auto printed = run([&]() -> boost::asio::awaitable<sandbox_ns::ExecutionResult> {
        auto sandbox = co_await sandbox_ns::E2BSandbox::create(api_key);
        sandbox_ns::ExecuteCommandOptions options;
        options.timeout = 300s;
        // 128 MiB of 0x80.
        auto result = co_await sandbox->execute_command("head -c 134217728 /dev/zero | tr '\\0' '\\200'", std::move(options));
        co_await sandbox->terminate();
        co_return result;
    }());
    const long grew = memory.kib();
    std::printf("[ill-formed output] e2b command, 128 MiB: peak grew %ld MiB\n", grew / 1024);
    EXPECT_EQ(printed.status, sandbox_ns::ExecutionStatus::SUCCESS) << printed.error;
    // The notice names the budget of bytes, which ill-formed output meets first.
    const std::size_t dropped = (std::size_t{128} << 20) - (sandbox_ns::MAX_STREAMED_OUTPUT_BYTES - 4);
    EXPECT_TRUE(printed.stdout == sandbox_ns::output_truncated_notice(dropped, true) + "\n" +
                                      std::string(sandbox_ns::MAX_STREAMED_OUTPUT_BYTES - 4, '\x80'))
        << printed.stdout.size() << " bytes: " << printed.stdout.substr(0, 100);
    EXPECT_THAT(warnings(logs), ::testing::ElementsAre("The run's stdout passed the 32 MiB kept in memory: the result "
                                                       "keeps its last 1 MiB; " +
                                                       std::to_string(dropped) + " bytes were dropped"));
    // The stream's record up to its 32 MiB bound, its growth and a margin; keeping the stream passes it.
    EXPECT_LT(grew, 96 * 1024 + vemo_test::sanitizer_margin_kib());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::optional<std::string>> upload_then_download() {
    auto sandbox = co_await sandbox_ns::E2BSandbox::create(api_key);
    sandbox_ns::ExecuteCodeOptions upload;
    upload.files.push_back(vemo_inference::Attachment::from_bytes(std::string("tls\0bytes", 9), "data.bin"));
    co_await sandbox->execute_code("print('uploaded')", std::move(upload));
    auto downloaded = co_await sandbox->download_file("/files/data.bin", sandbox_ns::DownloadOptions());
    co_await sandbox->terminate();
    co_return downloaded;
}
#pragma GCC diagnostic pop

// With an authority of its own (ca_file), the signed-URL download trusts what the client trusts,
// instead of failing on the system's store and falling back to the file route.
TEST(WireEndToEnd, SignedUrlDownloadUsesTheClientsAuthority) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    const auto certificate = vemo_tools::sdk::http::testing::make_self_signed("IP:127.0.0.1");
    const auto dir = std::filesystem::temp_directory_path() / ("vemo-e2b-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    std::ofstream(cert) << certificate.cert_pem;
    std::ofstream(key) << certificate.key_pem;
    {
        LocalE2B peer({"--tls-cert", cert, "--tls-key", key}, {}, cert);
        const PointedAt pointed(peer);
        const vemo_core::ScopedLogCapture logs;
        vemo_tools::sdk::e2b::WireOptions options;
        options.ca_file = cert;
        vemo_tools::sdk::e2b::set_default_sandbox_client(vemo_tools::sdk::e2b::make_wire_sandbox_client(options));

        const auto downloaded = run(upload_then_download());
        vemo_tools::sdk::e2b::set_default_sandbox_client(nullptr);
        EXPECT_EQ(downloaded, std::string("tls\0bytes", 9));
        EXPECT_EQ(peer.stats()["signed_reads"].get<int>(), 1);  // through the signed URL, not the fallback
        for (const auto& record : logs.records()) EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr("URL download")));
    }
    std::filesystem::remove_all(dir);
}

// 70 MiB of bytes 0..255 over and over, as the sandbox command below writes them.
constexpr std::size_t large_file_bytes = std::size_t{70} << 20;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// `peaks`: how far each download raised the peak resident size, in KiB.
boost::asio::awaitable<std::vector<std::optional<std::string>>> download_large_file(const LocalE2B& peer,
                                                                                    std::vector<long>& peaks) {
    auto sandbox = co_await sandbox_ns::E2BSandbox::create(api_key);
    const auto written = co_await sandbox->execute_command(
        "python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(256)) * (70 * 4096))\" > big.bin");
    EXPECT_EQ(written.status, sandbox_ns::ExecutionStatus::SUCCESS) << written.error;
    std::vector<std::optional<std::string>> downloads;
    sandbox_ns::DownloadOptions generous;
    generous.timeout = 300s;
    std::optional<vemo_test::PeakGrowth> growth(std::in_place);
    downloads.push_back(co_await sandbox->download_file("big.bin", generous));
    peaks.push_back(growth->kib());
    // The signed URL fails: the file comes through the filesystem read instead.
    peer.fault({{"route", "files_read"}, {"kind", "status"}, {"status", 500}});
    growth.emplace();
    downloads.push_back(co_await sandbox->download_file("big.bin", generous));
    peaks.push_back(growth->kib());
    co_await sandbox->terminate();
    co_return downloads;
}
#pragma GCC diagnostic pop

// A file has no size bound, whichever way it comes.
TEST(WireEndToEnd, LargeFilesDownloadWhole) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;

    std::vector<long> peaks;
    const auto downloads = run(download_large_file(peer, peaks));
    std::string expected(large_file_bytes, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i & 0xFF);
    ASSERT_EQ(downloads.size(), 2u);
    for (const auto& downloaded : downloads) {
        ASSERT_TRUE(downloaded.has_value());
        EXPECT_EQ(downloaded->size(), large_file_bytes);
        EXPECT_TRUE(*downloaded == expected);
    }
    // Memory is taken as the bytes arrive, and the peak stays near the file's size.
    ASSERT_EQ(peaks.size(), 2u);
    for (const long kib : peaks) {
        std::printf("[memory] E2B 70 MiB download: peak grew by %ld MiB\n", kib / 1024);
        if (!vemo_test::address_sanitizer) {
            EXPECT_LE(kib * 1024, static_cast<long>(large_file_bytes * 3 / 2));
        }
    }
    EXPECT_EQ(peer.stats()["signed_reads"].get<int>(), 1);  // the first only
    int url_failures = 0;
    for (const auto& record : logs.records()) url_failures += record.message.find("URL download") != std::string::npos;
    EXPECT_EQ(url_failures, 1);  // the injected status only
}

// The library's request limit here: it ends a transfer with no limit of the caller's once no byte
// has moved for that long, never one whose bytes keep moving.
constexpr double request_limit_seconds = 3;

// An upload under the caller's limit ends within it, uploads included, whether the file service
// dribbles its answer (never a stall of the request limit) or keeps silent; the code is not run.
// A download with no limit of the caller's from a peer that stalls mid-body ends on that stall,
// the signed URL's and the filesystem read's alike: a stalled URL falls back to the read, and a
// stalled read is the download's time-out, its record naming the request limit.
TEST(WireEndToEnd, TransfersEndWithinTheCallersLimitOrOnAStallOfTheRequestLimit) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    vemo_core::ScopedLogCapture logs;
    sandbox_ns::E2BCreateOptions create;
    create.extra["request_timeout"] = request_limit_seconds;
    auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key, create));

    const nlohmann::json uploads[] = {
        {{"route", "files_write"}, {"kind", "drip"}, {"bytes", 1}, {"ms", 300}},
        {{"route", "files_write"}, {"kind", "stall"}, {"after", 0}},
        {{"route", "files_write"}, {"kind", "hang"}},
    };
    for (const auto& fault : uploads) {
        SCOPED_TRACE(fault.dump());
        peer.fault(fault);
        logs.clear();
        sandbox_ns::ExecuteCodeOptions limited;
        limited.timeout = 2s;
        limited.files.push_back(vemo_inference::Attachment::from_bytes("a,b\n1,2\n", "data.csv"));
        const auto result = run(sandbox->execute_code("print('ran')", std::move(limited)));
        vemo_test::expect_upload_cut(result, logs.records(), "e2b", "2");
        peer.fault(nullptr);
    }

    const auto wrote = run(sandbox->execute_command(
        "python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(256)) * 256)\" > big.bin"));
    ASSERT_EQ(wrote.status, sandbox_ns::ExecutionStatus::SUCCESS) << wrote.error;
    std::string expected(256 * 256, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i & 0xFF);
    sandbox_ns::DownloadOptions unlimited;
    unlimited.timeout = 0s;
    // The signed URL stalls, the read brings the file.
    peer.fault({{"route", "files_read"}, {"kind", "stall"}, {"after", 4096}});
    EXPECT_TRUE(run(sandbox->download_file("big.bin", unlimited)) == expected);
    // Both stall.
    peer.fault({{"route", "files_read"}, {"kind", "stall"}, {"after", 4096}, {"count", 2}});
    EXPECT_EQ(run(sandbox->download_file("big.bin", unlimited)), std::nullopt);
    EXPECT_EQ(peer.stats()["signed_reads"].get<int>(), 2);
    run(sandbox->terminate());

    std::vector<std::string> url_failures;
    std::vector<std::string> timed_out;
    for (const auto& record : logs.records()) {
        if (record.level != vemo_core::LogLevel::warning) continue;
        if (record.message.rfind("URL download failed for big.bin: ", 0) == 0) url_failures.push_back(record.message);
        if (record.message.rfind("Download of", 0) == 0) timed_out.push_back(record.message);
    }
    ASSERT_EQ(url_failures.size(), 2u) << ::testing::PrintToString(url_failures);
    for (const auto& text : url_failures) EXPECT_THAT(text, ::testing::HasSubstr("for 3s"));
    ASSERT_EQ(timed_out.size(), 1u) << ::testing::PrintToString(timed_out);
    EXPECT_THAT(timed_out[0], ::testing::StartsWith("Download of big.bin exceeded timeout of None seconds: "));
    EXPECT_THAT(timed_out[0], ::testing::HasSubstr("no data from 127.0.0.1:"));
    EXPECT_THAT(timed_out[0], ::testing::HasSubstr("for 3s"));
}

// The caller's limit ends a code run whose service answers late or never, however long the
// request limit (or with none): the response head waits within what is left of the limit, the
// upload's share included, and a head that comes after the limit never turns into a success.
TEST(WireEndToEnd, ACodeRunEndsWithinTheCallersLimitWhateverTheHeadDoes) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;
    const struct {
        const char* name;
        nlohmann::json faults;
        bool upload;
    } cases[] = {
        {"head late", {{{"route", "execute"}, {"kind", "delay"}, {"ms", 30000}}}, false},
        {"head never", {{{"route", "execute"}, {"kind", "hang"}}}, false},
        {"upload slow, then head never",
         {{{"route", "files_write"}, {"kind", "delay"}, {"ms", 1000}}, {{"route", "execute"}, {"kind", "hang"}}},
         true},
    };
    for (const double request_limit : {300.0, 0.0}) {
        sandbox_ns::E2BCreateOptions create;
        create.extra["request_timeout"] = request_limit;
        auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key, create));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", request limit " + std::to_string(request_limit));
            peer.fault(c.faults);
            sandbox_ns::ExecuteCodeOptions limited;
            limited.timeout = 2s;
            if (c.upload) limited.files.push_back(vemo_inference::Attachment::from_bytes("1,2\n", "data.csv"));
            const auto start = std::chrono::steady_clock::now();
            // A guard far past the limit: a wait left unbounded fails here instead of hanging.
            const auto result = run(vemo_tools::support::with_timeout(
                sandbox->execute_code("print('ran')", std::move(limited)), 120s));
            EXPECT_LT(vemo_test::seconds_since(start), 60);
            // Slow enough, the machine may see the upload itself cut: the code never runs either way.
            if (c.upload && result.status == sandbox_ns::ExecutionStatus::ERROR) {
                EXPECT_EQ(result.error, "Failed to upload 1 file(s) to sandbox backend 'e2b': operation timed out after 2 seconds");
            } else {
                EXPECT_EQ(result.status, sandbox_ns::ExecutionStatus::TIMEOUT) << result.stdout;
                EXPECT_EQ(result.error, "Execution timed out — the 'timeout' option can be used to increase this timeout");
            }
            EXPECT_EQ(result.stdout, "");
            peer.fault(nullptr);
        }
        run(sandbox->terminate());
    }
}

TEST(WireEndToEnd, SandboxRunBrokenMidStreamIsUnknownAndRefusedConnectionIsRetrySafe) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;
    auto sandbox = run(sandbox_ns::E2BSandbox::create(api_key));

    peer.fault({{"route", "execute"}, {"kind", "cut"}});
    auto cut = run(sandbox->execute_code("print('partial')\nimport time\ntime.sleep(0.3)", sandbox_ns::ExecuteCodeOptions()));
    EXPECT_EQ(cut.status, sandbox_ns::ExecutionStatus::UNKNOWN);
    ASSERT_TRUE(cut.failure.has_value());
    EXPECT_FALSE(cut.failure->retry_safe);
    EXPECT_EQ(cut.stdout, "partial");

    const std::string id = sandbox->sandbox_id().value_or("");
    peer.stop();  // nothing listens any more: the run is never delivered
    auto refused = run(sandbox->execute_code("print(1)", sandbox_ns::ExecuteCodeOptions()));
    EXPECT_EQ(refused.status, sandbox_ns::ExecutionStatus::ERROR);
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_TRUE(refused.failure->retry_safe);
    EXPECT_THAT(refused.failure->exception_type, ::testing::HasSubstr("ConnectError"));
}

TEST(WireEndToEnd, TemplateEnsureBuildsOnceThenSkips) {
    VEMO_REQUIRE_LOCAL_E2B(false);
    LocalE2B peer;
    const PointedAt pointed(peer);
    const vemo_core::ScopedLogCapture logs;

    template_ns::E2BTemplateBuilder::Options options;
    options.api_key = vemo_tools::support::SecretString(api_key);
    const template_ns::E2BTemplateBuilder builder(std::move(options));
    template_ns::TemplateSpec::Options spec_options;
    spec_options.image = "python:3.12";
    spec_options.packages = std::vector<std::string>{"numpy"};
    const template_ns::TemplateSpec spec("e2e-template", spec_options);

    EXPECT_FALSE(builder.is_usable("e2e-template"));
    const auto built = builder.ensure(spec);
    EXPECT_EQ(built.status, template_ns::TemplateBuildStatus::SUCCESS) << built.detail;
    EXPECT_TRUE(builder.is_usable("e2e-template"));
    const auto again = builder.ensure(spec);
    EXPECT_EQ(again.status, template_ns::TemplateBuildStatus::SKIPPED) << again.detail;
    ASSERT_TRUE(again.template_ref.has_value());
    EXPECT_EQ(again.template_ref->value, "e2e-template");
    for (const auto& record : logs.records()) {
        EXPECT_THAT(record.message + record.fields.dump(), ::testing::Not(::testing::HasSubstr(api_key)));
    }
}

TEST(OfficialSdk, AnswersOfTheLocalServiceSatisfyTheOfficialSdks) {
    VEMO_REQUIRE_LOCAL_E2B(true);
    LocalE2B peer;
    const std::string command = "E2B_API_KEY=official-check E2B_API_URL=" + peer.url() +
                                " E2B_SANDBOX_URL=" + peer.url() + " '" + vemo_test::find_node().value() + "' '" +
                                vemo_test::e2b::peers_dir() + "/e2b/sdk_check.cjs' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, ::testing::HasSubstr("ALL OK")) << output;
}

}  // namespace wire_e2e_test
