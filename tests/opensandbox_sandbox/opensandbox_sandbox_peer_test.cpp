// The OpenSandbox backend end to end: the wire client against the local OpenSandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostile_measure.hpp"
#include "tests/opensandbox/local_service.hpp"
#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_sandbox.hpp"
#include "vemo_tools/support/text.hpp"

namespace {

namespace asio = boost::asio;
namespace support = vemo_tools::support;
using namespace vemo_tools::code_interpreter;
using namespace vemo_tools::code_interpreter::code_sandbox;
using namespace std::chrono_literals;
using vemo_test::opensandbox::answer_kernel_probe;
using vemo_test::opensandbox::block_on;
using vemo_test::opensandbox::LocalOpenSandbox;
using ::testing::HasSubstr;

const std::string OPENSANDBOX_API_KEY = "sk-local-backend-0123456789";

// Sets an environment variable for one scope.
class DomainFromEnvironment {
public:
    explicit DomainFromEnvironment(const std::string& value) { ::setenv("OPEN_SANDBOX_DOMAIN", value.c_str(), 1); }
    ~DomainFromEnvironment() { ::unsetenv("OPEN_SANDBOX_DOMAIN"); }
    DomainFromEnvironment(const DomainFromEnvironment&) = delete;
    DomainFromEnvironment& operator=(const DomainFromEnvironment&) = delete;
};

TEST(OpenSandboxBackendPeer, CodeCommandsFilesAndTeardownThroughTheWireClient) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(OPENSANDBOX_API_KEY);
    vemo_core::ScopedLogCapture logs;

    block_on([&]() -> asio::awaitable<void> {
        OpenSandboxCreateOptions options;
        options.api_key = support::SecretString(OPENSANDBOX_API_KEY);
        options.domain = service.domain();
        options.ready_timeout = 60s;
        auto sandbox = co_await OpenSandbox::create(std::move(options));
        EXPECT_TRUE(sandbox->sandbox_id());

        // Two runs share the kernel; lines stream to the callback as they come.
        std::vector<std::string> streamed;
        ExecuteCodeOptions first;
        first.on_stdout = [&streamed](std::string_view line) { streamed.emplace_back(line); };
        const auto defined = co_await sandbox->execute_code("x = 41\nprint('a')\nprint('b')", std::move(first));
        EXPECT_EQ(defined.status, ExecutionStatus::SUCCESS) << defined.error;
        EXPECT_EQ(defined.stdout, "a\nb\n");
        EXPECT_EQ(streamed, (std::vector<std::string>{"a", "b"}));
        const auto used = co_await sandbox->execute_code("print(x + 1)");
        EXPECT_EQ(used.stdout, "42\n");

        // A loop that never ends: stopped by the limit, interrupted, and the kernel is free again.
        ExecuteCodeOptions limited;
        limited.timeout = 3s;  // ample for the loop's first lines
        const auto looped = co_await sandbox->execute_code(
            "import time\nn = 0\nwhile True:\n    n += 1\n    print(n, flush=True)\n    time.sleep(0.02)\n", std::move(limited));
        EXPECT_EQ(looped.status, ExecutionStatus::TIMEOUT);
        EXPECT_EQ(looped.error, "Execution exceeded timeout of 3 seconds");
        EXPECT_THAT(looped.stdout, ::testing::StartsWith("1\n2\n"));
        // The interrupt is acknowledged before the kernel has unwound; without it the loop never ends.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (service.control("state")["running"] != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the interrupted loop still runs";
                co_return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ExecuteCodeOptions prompt;
        prompt.timeout = 60s;
        const auto after = co_await sandbox->execute_code("print(n > 0)", std::move(prompt));
        EXPECT_EQ(after.status, ExecutionStatus::SUCCESS) << after.error;
        EXPECT_EQ(after.stdout, "True\n");

        ExecuteCommandOptions with_env;
        with_env.env = nlohmann::ordered_json{{"FOO", "bar baz"}};
        const auto echoed = co_await sandbox->execute_command("echo \"$FOO\"", std::move(with_env));
        EXPECT_EQ(echoed.status, ExecutionStatus::SUCCESS);
        EXPECT_EQ(echoed.stdout, "bar baz");
        const auto failed = co_await sandbox->execute_command("exit 3");
        EXPECT_EQ(failed.status, ExecutionStatus::ERROR);

        // Attachments land in the upload directory and read back byte for byte.
        std::string binary;
        for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
        ExecuteCodeOptions with_file;
        with_file.files = {vemo_inference::Attachment{"data.bin", binary}};
        const auto uploaded = co_await sandbox->execute_code("print('uploaded')", std::move(with_file));
        EXPECT_EQ(uploaded.status, ExecutionStatus::SUCCESS) << uploaded.error;
        const auto listed = co_await sandbox->execute_command("wc -c < tmp/files/data.bin");
        EXPECT_EQ(support::strip(listed.stdout), "256");
        EXPECT_EQ(co_await sandbox->download_file("/tmp/files/data.bin"), binary);
        EXPECT_EQ(co_await sandbox->download_file("/tmp/files/missing.bin"), std::nullopt);

        co_await sandbox->terminate();
        EXPECT_FALSE(sandbox->sandbox_id());
        EXPECT_THROW(co_await sandbox->download_file("/tmp/files/data.bin"), SandboxNotInitializedError);
    }());
    EXPECT_EQ(service.control("state")["sandboxes"], 0);
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find(OPENSANDBOX_API_KEY), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(opensandbox_jupyter_token().reveal()), std::string::npos) << r.message;
    }
}

// A run's limits are the caller's: runs and commands silent for longer than the request limit (the
// short `ready_timeout`) succeed, and an event too large to keep whole (output, a result's value,
// an error) keeps its text up to the bound and says what was cut in the text the caller reads,
// while the run's status still comes from its completion or its error. An empty `domain` reads OPEN_SANDBOX_DOMAIN.
TEST(OpenSandboxBackendPeer, SilentRunsOutlastTheRequestLimitAndHugeEventsAreCutAtTheBound) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(OPENSANDBOX_API_KEY, 600000, {"OPEN_SANDBOX_START_MS=0"});  // no keep-alive events
    const DomainFromEnvironment domain(service.domain());
    vemo_core::ScopedLogCapture logs(vemo_core::LogLevel::debug);

    block_on([&]() -> asio::awaitable<void> {
        OpenSandboxCreateOptions options;
        options.api_key = support::SecretString(OPENSANDBOX_API_KEY);
        options.domain = "";
        options.ready_timeout = 2s;
        auto sandbox = co_await OpenSandbox::create(std::move(options));

        // The code sleeps on its own, silent for more than twice the request limit.
        ExecuteCodeOptions quiet;
        quiet.timeout = 60s;
        const auto slept = co_await sandbox->execute_code("import time\ntime.sleep(5)\nprint('done')", std::move(quiet));
        EXPECT_EQ(slept.status, ExecutionStatus::SUCCESS) << slept.error;
        EXPECT_EQ(slept.stdout, "done\n");
        ExecuteCommandOptions quiet_command;
        quiet_command.timeout = 60s;
        const auto waited = co_await sandbox->execute_command("sleep 5; echo done", std::move(quiet_command));
        EXPECT_EQ(waited.status, ExecutionStatus::SUCCESS) << waited.error;
        EXPECT_EQ(waited.stdout, "done");

        // `text` is `head`, then the newest part of a text of `fill` that ends in `last` (the bound,
        // less the share of a short name), then the notice of the cut on a line of its own and `after`.
        const auto expect_cut = [](const std::string& text, std::string_view head, char fill, std::string_view last,
                                   const std::string& size, const std::string& after) {
            EXPECT_EQ(text.substr(0, head.size()), head);
            const std::size_t end = std::min(text.find_first_not_of(fill, head.size()), text.size());
            EXPECT_GT(end - head.size(), 16777216u - 100);
            EXPECT_LE(end - head.size() + last.size(), 16777216u);
            EXPECT_EQ(text.substr(end, last.size()), last);
            EXPECT_THAT(text.substr(end + last.size()),
                        ::testing::MatchesRegex(std::string(!last.empty() && last.back() == '\n' ? "" : "\n") +
                                                "\\[\\.\\.\\. output cut: an event of " + size +
                                                " bytes passed the bound of 16777216 bytes; [0-9]+ bytes of its text "
                                                "were dropped \\.\\.\\.\\]\n" + after));
        };
        // One print of 17,000,000 characters is one event over the 16 MiB bound.
        ExecuteCodeOptions huge;
        huge.timeout = 120s;
        const auto printed = co_await sandbox->execute_code("print('x' * 17_000_000)\nprint('after')", std::move(huge));
        EXPECT_EQ(printed.status, ExecutionStatus::SUCCESS) << printed.error;
        expect_cut(printed.stdout, "", 'x', "", "170000[0-9][0-9]", "\nafter\n");
        // So is the value of a last expression of 17,000,002 characters.
        ExecuteCodeOptions valued;
        valued.timeout = 120s;
        const auto value = co_await sandbox->execute_code("'r' * 17_000_000", std::move(valued));
        EXPECT_EQ(value.status, ExecutionStatus::SUCCESS) << value.error.substr(0, 200);
        expect_cut(value.stdout, "", 'r', "'", "170000[0-9][0-9]", "");
        // An error event as large (its value, then its traceback quoting it) still ends the run as
        // the code's error.
        ExecuteCodeOptions raising;
        raising.timeout = 120s;
        const auto raised = co_await sandbox->execute_code("raise ValueError('e' * 17_000_000)", std::move(raising));
        EXPECT_EQ(raised.status, ExecutionStatus::ERROR) << raised.error.substr(0, 200);
        expect_cut(raised.error, "ValueError: ", 'e', "", "340[0-9]+", "");
        // Cut in its traceback (quoting the error it was raised from), the error's text says so.
        ExecuteCodeOptions chained;
        chained.timeout = 120s;
        const auto rethrown = co_await sandbox->execute_code(
            "try:\n    raise KeyError('k' * 17_000_000)\nexcept KeyError:\n    raise ValueError('short')",
            std::move(chained));
        EXPECT_EQ(rethrown.status, ExecutionStatus::ERROR) << rethrown.error.substr(0, 200);
        EXPECT_THAT(rethrown.error, ::testing::MatchesRegex("ValueError: short\n\\[\\.\\.\\. output cut: an event of "
                                                            "170[0-9]+ bytes passed the bound of 16777216 bytes; [0-9]+ "
                                                            "bytes of its text were dropped \\.\\.\\.\\]\n"));

        co_await sandbox->terminate();
    }());
    EXPECT_EQ(service.control("state")["sandboxes"], 0);
    std::vector<std::string> warned;
    for (const auto& r : logs.records()) {
        if (r.level != vemo_core::LogLevel::warning) continue;
        EXPECT_THAT(r.message, HasSubstr(" bytes at the bound of 16777216 bytes of one event in the run's stream: "));
        warned.push_back(r.message.substr(0, r.message.find(" bytes at")));
    }
    EXPECT_THAT(warned, ::testing::ElementsAre(::testing::MatchesRegex("Cut one stdout event of 170000[0-9][0-9]"),
                                               ::testing::MatchesRegex("Cut one result event of 170000[0-9][0-9]"),
                                               ::testing::MatchesRegex("Cut one error event of 340[0-9]+"),
                                               ::testing::MatchesRegex("Cut one error event of 170[0-9]+")));
}

// A run whose output passes the memory bound succeeds with the newest lines, headed by the
// truncation notice, and a WARNING record; its callback saw every line.
TEST(OpenSandboxBackendPeer, OutputPastTheMemoryBoundKeepsItsNewestLines) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(OPENSANDBOX_API_KEY);
    vemo_core::ScopedLogCapture logs;
    block_on([&]() -> asio::awaitable<void> {
        OpenSandboxCreateOptions options;
        options.api_key = support::SecretString(OPENSANDBOX_API_KEY);
        options.domain = service.domain();
        options.ready_timeout = 60s;
        auto sandbox = co_await OpenSandbox::create(std::move(options));
        std::size_t lines = 0;
        std::string last;
        ExecuteCodeOptions run;
        run.timeout = 300s;
        run.on_stdout = [&](std::string_view line) {
            ++lines;
            last = line;
        };
        // 36 MB: past the 32 MiB bound.
        const auto printed = co_await sandbox->execute_code(
            "for i in range(36000): print(f'{i:06d}' + 'y' * 994)\nprint('end', file=__import__('sys').stderr)",
            std::move(run));
        EXPECT_EQ(printed.status, ExecutionStatus::SUCCESS) << printed.error;
        EXPECT_EQ(lines, 36000u);
        EXPECT_EQ(last, "035999" + std::string(994, 'y'));
        EXPECT_EQ(printed.stdout.rfind(OUTPUT_TRUNCATED, 0), 0u);
        EXPECT_LE(printed.stdout.size() - printed.stdout.find('\n') - 1, MAX_STREAMED_OUTPUT_CHARS);
        EXPECT_THAT(printed.stdout, ::testing::EndsWith("\n035999" + std::string(994, 'y')));
        EXPECT_EQ(printed.stderr, "end\n");
        co_await sandbox->terminate();
    }());
    std::vector<std::string> warned;
    for (const auto& r : logs.records())
        if (r.level == vemo_core::LogLevel::warning) warned.push_back(r.message);
    EXPECT_THAT(warned, ::testing::ElementsAre(::testing::StartsWith("The run's stdout passed the 32 MiB kept in memory: the result keeps its last 256K characters; ")));
}

// 70 MiB of a pattern a sandbox command writes as well: bytes 0..255 over and over.
constexpr std::size_t LARGE_FILE_BYTES = std::size_t{70} << 20;
const char* const WRITE_LARGE_FILE =
    "python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(256)) * (70 * 4096))\" > big.bin";

std::string large_file() {
    std::string data(LARGE_FILE_BYTES, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i & 0xFF);
    return data;
}

// One fault of the service on the requests that `match`, once.
nlohmann::json once(const std::string& match, const char* fault, const nlohmann::json& value) {
    return nlohmann::json::array({{{"match", match}, {"times", 1}, {fault, value}}});
}

// File transfers run under the caller's limit, not the request limit (the short `ready_timeout`),
// and carry no size bound. With no limit of the caller's, a download takes as long as its bytes keep
// moving, however much longer than the request limit, which ends only a stall (or an answer that
// never comes), as the download's time-out naming that limit; an upload of a run with no limit
// likewise.
TEST(OpenSandboxBackendPeer, FileTransfersRunUnderTheCallersLimitWithNoSizeBound) {
    VEMO_REQUIRE_LOCAL_OPENSANDBOX("");
    answer_kernel_probe();
    LocalOpenSandbox service(OPENSANDBOX_API_KEY, 600000, {"OPEN_SANDBOX_START_MS=0"});
    vemo_core::ScopedLogCapture logs;
    DownloadOptions generous;
    generous.timeout = 300s;
    DownloadOptions unlimited;
    unlimited.timeout = 0s;

    block_on([&]() -> asio::awaitable<void> {
        OpenSandboxCreateOptions options;
        options.api_key = support::SecretString(OPENSANDBOX_API_KEY);
        options.domain = service.domain();
        options.ready_timeout = 2s;
        auto sandbox = co_await OpenSandbox::create(std::move(options));
        const auto written = co_await sandbox->execute_command(WRITE_LARGE_FILE);
        EXPECT_EQ(written.status, ExecutionStatus::SUCCESS) << written.error;

        // The service answers only after more than the request limit has passed.
        service.faults(once("/files/download", "delay_ms", 3000));
        const vemo_test::PeakGrowth growth;
        const auto slow = co_await sandbox->download_file("/big.bin", generous);
        const long grew = growth.kib();
        EXPECT_EQ(slow.value_or("").size(), LARGE_FILE_BYTES);
        EXPECT_TRUE(slow == large_file());
        // Memory is taken as the bytes arrive, and the peak stays near the file's size.
        std::printf("[memory] OpenSandbox 70 MiB download: peak grew by %ld MiB\n", grew / 1024);
        if (!vemo_test::address_sanitizer) {
            EXPECT_LE(grew * 1024, static_cast<long>(LARGE_FILE_BYTES * 3 / 2));
        }

        // An attachment sent while the service keeps silent past the request limit.
        service.faults(once("/files/upload", "delay_ms", 3000));
        ExecuteCodeOptions with_file;
        with_file.timeout = 300s;
        with_file.files = {vemo_inference::Attachment{"late.txt", "late bytes"}};
        const auto uploaded = co_await sandbox->execute_code("print(open('tmp/files/late.txt').read())",
                                                             std::move(with_file));
        EXPECT_EQ(uploaded.status, ExecutionStatus::SUCCESS) << uploaded.error;
        EXPECT_EQ(uploaded.stdout, "late bytes\n");

        // No limit of the run's: the request limit ends an upload that is never answered, and the
        // run fails without sending its code.
        service.faults(once("/files/upload", "hang", true));
        ExecuteCodeOptions unanswered;
        unanswered.timeout = 0s;
        unanswered.files = {vemo_inference::Attachment{"lost.txt", "lost bytes"}};
        const auto lost = co_await sandbox->execute_code("print('ran')", std::move(unanswered));
        EXPECT_EQ(lost.status, ExecutionStatus::ERROR);
        EXPECT_THAT(lost.error, ::testing::StartsWith("Failed to upload 1 file(s) to sandbox backend 'opensandbox': "));
        EXPECT_THAT(lost.error, HasSubstr("for 2s"));
        EXPECT_EQ(lost.stdout, "");

        // No limit of the caller's: the request limit ends a download that never comes.
        service.faults(once("/files/download", "hang", true));
        EXPECT_FALSE((co_await sandbox->download_file("/big.bin", unlimited)).has_value());

        // 4 KiB every 30 ms: 512 KiB take 3.8 s at the least, never 2 s without a byte.
        const auto paced_file = co_await sandbox->execute_command(
            "python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(256)) * 2048)\" > paced.bin");
        EXPECT_EQ(paced_file.status, ExecutionStatus::SUCCESS) << paced_file.error;
        service.faults(nlohmann::json::array(
            {{{"match", "/files/download"}, {"times", 1}, {"drip_bytes", 4096}, {"drip_ms", 30}}}));
        const auto paced = co_await sandbox->download_file("/paced.bin", unlimited);
        EXPECT_TRUE(paced == large_file().substr(0, 256 * 2048)) << paced.value_or("(none)").size() << " bytes";

        // 64 KiB, then silence for good.
        service.faults(once("/files/download", "stall_after_bytes", 65536));
        EXPECT_EQ(co_await sandbox->download_file("/paced.bin", unlimited), std::nullopt);

        co_await sandbox->terminate();
    }());
    std::vector<std::string> timed_out;
    for (const auto& r : logs.records()) {
        if (r.level == vemo_core::LogLevel::warning && r.message.rfind("Download of", 0) == 0) {
            timed_out.push_back(r.message);
            EXPECT_EQ(r.fields.value("error_code", ""), "download");
        }
    }
    ASSERT_EQ(timed_out.size(), 2u) << ::testing::PrintToString(timed_out);
    EXPECT_THAT(timed_out[0], ::testing::StartsWith("Download of /big.bin exceeded timeout of None seconds: "));
    EXPECT_THAT(timed_out[1], ::testing::StartsWith("Download of /paced.bin exceeded timeout of None seconds: "));
    for (const auto& text : timed_out) {
        EXPECT_THAT(text, HasSubstr("no data from 127.0.0.1:"));
        EXPECT_THAT(text, HasSubstr("for 2s"));  // the limit that ended it
    }
}

}  // namespace
