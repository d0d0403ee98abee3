#pragma once
// The peak resident memory that a piece of work adds: the high-water mark after the work less
// the resident set before it, best measured in a child process so that nothing the test did
// before counts.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace lantern_testing {

// A figure of this process's /proc status in KiB: "VmRSS:" now, or "VmHWM:", the peak so far;
// -1 when the field is not there.
inline long status_kib(std::string_view field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::string_view(line).starts_with(field))
            kib = std::strtol(line + field.size(), nullptr, 10);
    if (f)
        std::fclose(f);
    return kib;
}

// Starts this process's high-water mark afresh at its present resident size (a child begins
// with its parent's).
inline void reset_peak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// How much the resident memory of this process rises above its level at construction, at its
// peak, for work that cannot move to a child (live connection pools, a service thread). Memory
// freed before but kept by the allocator is given back first, so that it does not count.
class PeakGrowth {
public:
    PeakGrowth() {
        ::malloc_trim(0);
        reset_peak();
        start_kib_ = status_kib("VmRSS:");
    }
    // -1 when the figures cannot be read.
    long kib() const {
        const long peak = status_kib("VmHWM:");
        if (peak < 0 || start_kib_ < 0)
            return -1;
        return peak > start_kib_ ? peak - start_kib_ : 0;
    }
    long mib() const {
        const long k = kib();
        return k < 0 ? -1 : k / 1024;
    }

private:
    long start_kib_ = -1;
};

// KiB that `work()` (returning whether it succeeded) added at its peak; -1 when it failed.
template <class F> long child_peak_growth_kib(F&& work) {
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::close(out[0]);
        reset_peak();
        const long before = status_kib("VmRSS:");
        if (!work())
            ::_exit(1);
        const long peak = status_kib("VmHWM:");
        if (before < 0 || peak < 0)
            ::_exit(1);
        const long growth = peak - before;
        (void)!::write(out[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(out[1]);
    long growth = -1;
    if (::read(out[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

} // namespace lantern_testing
