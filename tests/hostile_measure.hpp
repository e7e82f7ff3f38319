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

// A field of /proc/self/status in KiB ("VmSize": address space, "VmHWM": peak resident size).
inline long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// How far one step raised the peak resident size above what the process held when it began (the
// kernel's peak is reset then).
class PeakGrowth {
public:
    PeakGrowth() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_ = status_kib("VmHWM");
    }
    [[nodiscard]] long kib() const { return status_kib("VmHWM") - start_; }

private:
    long start_ = 0;
};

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

// What a run that prints without end may add to the peak of a process of its own: one stream's
// record within its bound of 32 MiB, then its sink, the reader's buffers and a wide margin (with
// AddressSanitizer, its quarantine of freed memory too). A host that keeps every line passes it
// within a few hundred MB of output.
inline long endless_output_allowance_kib() {
    long mib = 32 + 160;
#if defined(__SANITIZE_ADDRESS__)
    mib += 256;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    mib += 256;
#endif
#endif
    return mib * 1024;
}

}  // namespace vemo_test
