#pragma once
// Time and peak memory of one hostile-endpoint case, printed for the record (never asserted as a
// speed), and a loose bound on how much the process grew while the case ran.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vemo_test {

inline long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A field of /proc/self/status in KiB ("VmSize": address space, "VmHWM": peak resident size), -1
// where the system has none.
inline long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Whether AddressSanitizer runs, whose allocator and quarantine change every memory figure.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

// How much the process's peak resident size grew past its size at construction. Linux resets the
// peak on request, so an earlier, larger peak of the same process hides nothing; elsewhere the
// growth is measured against the lifetime peak, which can only understate it.
class PeakGrowth {
public:
    PeakGrowth() {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
        reset_ = clear.good() && status_kib("VmHWM") >= 0;
        base_ = reset_ ? status_kib("VmRSS") : peak_rss_kib();
    }
    [[nodiscard]] long kib() const { return (reset_ ? status_kib("VmHWM") : peak_rss_kib()) - base_; }

private:
    bool reset_ = false;
    long base_ = 0;
};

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

// What AddressSanitizer's quarantine of freed memory may add to a peak (nothing without it).
inline long sanitizer_margin_kib() { return address_sanitizer ? 256L * 1024 : 0; }

// What a run that prints without end may add to the peak of a process of its own: one stream's
// record within its bound of 32 MiB, then its sink, the reader's buffers and a wide margin (with
// AddressSanitizer, its quarantine of freed memory too). A host that keeps every line passes it
// within a few hundred MB of output.
inline long endless_output_allowance_kib() { return (32 + 160) * 1024 + sanitizer_margin_kib(); }

}  // namespace vemo_test
