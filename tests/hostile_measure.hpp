#pragma once
// Time and peak memory of one hostile-endpoint case, printed for the record (never asserted as a
// speed), and a loose bound on how much the process grew while the case ran.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace vemo_test {

inline long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class HostileCase {
public:
    explicit HostileCase(std::string name) : name_(std::move(name)) {}
    HostileCase(const HostileCase&) = delete;
    HostileCase& operator=(const HostileCase&) = delete;

    ~HostileCase() {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const long peak = peak_rss_kib();
        std::printf("[hostile] %s: %.2f s, peak RSS %ld MiB (grew %ld MiB)\n", name_.c_str(), seconds, peak / 1024,
                    (peak - peak_before_) / 1024);
        // A host that keeps what a hostile peer sends grows by gigabytes; the bounds allow tens of MiB.
        EXPECT_LT(peak - peak_before_, 512L * 1024) << name_ << ": the process grew beyond its bounds";
    }

private:
    std::string name_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    long peak_before_ = peak_rss_kib();
};

}  // namespace vemo_test
