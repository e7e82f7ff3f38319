#pragma once
// Memory checks run in a forked child process, whose exit status is the verdict: the child may cap
// its own address space and set its allocator up so that what it holds shows in /proc.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/hostile_measure.hpp"

// In the child: a failed condition prints its message and ends the child's part with failure.
#define CHILD_CHECK(condition, ...)            \
    do {                                       \
        if (!(condition)) {                    \
            std::fprintf(stderr, __VA_ARGS__); \
            std::fputc('\n', stderr);          \
            return 1;                          \
        }                                      \
    } while (false)

namespace vemo_test {

// Runs `part` (returning 0 when every check held) in a child process.
template <class Part>
void expect_in_child(Part part) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) ::_exit(part());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

// In the child: every block past 16 KiB gets a mapping of its own, given back when freed, so that
// the address space and the resident size follow the large blocks the code holds, one arena only.
inline void map_each_large_block() {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024);
    ::mallopt(M_TOP_PAD, 0);
    ::mallopt(M_TRIM_THRESHOLD, 0);
    ::malloc_trim(0);  // what the parent had freed goes now, not while a count runs
}

inline std::size_t address_space_bytes() { return static_cast<std::size_t>(status_kib("VmSize")) * 1024; }

// While it lives, the address space may grow by `bytes` at most past its size at construction: an
// allocation beyond fails (std::bad_alloc). The soft limit only, so that the old one comes back.
class AddressCap {
public:
    explicit AddressCap(std::size_t bytes) {
        ::getrlimit(RLIMIT_AS, &old_);
        rlimit capped = old_;
        capped.rlim_cur = address_space_bytes() + bytes;
        if (old_.rlim_max != RLIM_INFINITY && capped.rlim_cur > old_.rlim_max) capped.rlim_cur = old_.rlim_max;
        held_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
    }
    AddressCap(const AddressCap&) = delete;
    AddressCap& operator=(const AddressCap&) = delete;
    ~AddressCap() { ::setrlimit(RLIMIT_AS, &old_); }
    [[nodiscard]] bool held() const noexcept { return held_; }

private:
    rlimit old_{};
    bool held_ = false;
};

}  // namespace vemo_test
