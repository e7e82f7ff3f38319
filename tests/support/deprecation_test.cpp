/*
 * Checks that warn_deprecated hands a warning with its message and the caller's file, line and
 * function to the current handler. While a ScopedDeprecationCapture lives, it collects warnings in
 * place of the handler. Captures nest, and each one puts back what it displaced when it ends.
 * set_deprecation_handler returns the handler it replaces, and an empty handler selects a default
 * that writes one line to stderr. Under concurrent swapping, each warning must still reach exactly
 * one handler.
 */
#include "vemo_tools/support/deprecation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include "vemo_tools/support/source_location.hpp"
#include <string>
#include <thread>
#include <vector>

namespace vemo_tools::support {
namespace {

// A deprecated operation blames its caller's line.
void old_api(SourceLocation location = SourceLocation::current()) {
    // The location comes from old_api's default argument and is passed on, so the warning names
    // the line that called old_api, not this one.
    warn_deprecated("old_api is deprecated; use new_api", location);
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(Deprecation, CaptureRecordsTheCallersLocation) {
    ScopedDeprecationCapture capture;
    // The line is read one line above the call, so the +1 matches only while the call stays on the
    // very next line.
    const auto direct_line = SourceLocation::current().line() + 1;
    warn_deprecated("direct");
    const auto caller_line = SourceLocation::current().line() + 1;
    old_api();

    const auto warnings = capture.warnings();
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0].message, "direct");
    EXPECT_EQ(warnings[0].line, direct_line);
    EXPECT_EQ(warnings[1].message, "old_api is deprecated; use new_api");
    EXPECT_EQ(warnings[1].line, caller_line);
    EXPECT_TRUE(ends_with(warnings[1].file, "deprecation_test.cpp")) << warnings[1].file;
    // Inside a TEST body __func__ names the generated test function, so this shows the warning
    // records the calling function as well as its line.
    EXPECT_EQ(warnings[1].function, __func__);
}

TEST(Deprecation, HandlersNestAndRestore) {
    std::vector<std::string> seen;
    // The recording handler is installed before any capture so the test can see that the captures
    // below displace it and then give it back.
    const DeprecationHandler before = set_deprecation_handler([&](const DeprecationWarning& w) { seen.push_back(w.message); });
    {
        ScopedDeprecationCapture outer;
        {
            ScopedDeprecationCapture inner;
            warn_deprecated("one");
            EXPECT_EQ(inner.warnings().size(), 1U);
        }
        // The inner capture has ended, so "two" lands in the outer one, and "one" never reached
        // it.
        warn_deprecated("two");
        ASSERT_EQ(outer.warnings().size(), 1U);
        EXPECT_EQ(outer.warnings()[0].message, "two");
    }
    // Both captures are gone, so the handler installed above receives this warning again.
    warn_deprecated("three");
    EXPECT_EQ(seen, std::vector<std::string>{"three"});

    // Putting back the handler found at the start; the replaced one comes back to the caller.
    const DeprecationHandler mine = set_deprecation_handler(before);
    ASSERT_TRUE(mine);
    // Calling the returned handler directly shows it is the one installed at the start of the
    // test.
    mine(DeprecationWarning{"four", "f", 1, "fn"});
    EXPECT_EQ(seen, (std::vector<std::string>{"three", "four"}));
}

TEST(Deprecation, DefaultHandlerWritesOneLineToStderr) {
    const DeprecationHandler previous = set_deprecation_handler({});  // the default
    testing::internal::CaptureStderr();
    const auto line = SourceLocation::current().line() + 1;
    warn_deprecated("gone soon");
    const std::string written = testing::internal::GetCapturedStderr();
    // The previous handler is restored before the checks, so later tests do not inherit the
    // default.
    set_deprecation_handler(previous);

    const std::string expected_tail = ":" + std::to_string(line) + ": DeprecationWarning: gone soon\n";
    EXPECT_TRUE(ends_with(written, expected_tail)) << written;
    EXPECT_NE(written.find("deprecation_test.cpp"), std::string::npos) << written;
    // The only newline is the last character, so exactly one line was written.
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
}

TEST(Deprecation, ConcurrentWarningsAreAllDelivered) {
    ScopedDeprecationCapture capture;
    std::atomic<int> elsewhere{0};
    std::atomic<bool> stop{false};
    // Swaps another handler in and out while warnings fly; each warning reaches exactly one.
    std::thread swapper([&] {
        while (!stop.load()) {
            // Each loop installs a counting handler and then puts back the one it replaced.
            // Warnings issued in that gap are counted in elsewhere instead of the capture.
            const DeprecationHandler capturing = set_deprecation_handler([&](const DeprecationWarning&) { ++elsewhere; });
            set_deprecation_handler(capturing);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i) warn_deprecated("concurrent");
        });
    }
    for (auto& t : threads) t.join();
    stop = true;
    swapper.join();
    // Four threads of 250 warnings make 1000, so any lost or doubled delivery changes the sum.
    EXPECT_EQ(capture.warnings().size() + static_cast<std::size_t>(elsewhere.load()), 1000U);
}

}  // namespace
}  // namespace vemo_tools::support
