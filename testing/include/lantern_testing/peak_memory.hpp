#pragma once
// The peak resident memory that a piece of work adds, measured in a child process so that nothing
// the test did before counts: the child's high-water mark after the work less its resident set
// before it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace lantern_testing {

namespace detail {
inline long status_kib(std::string_view field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    long kib = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::string_view(line).starts_with(field))
            kib = std::strtol(line + field.size(), nullptr, 10);
    if (f)
        std::fclose(f);
    return kib;
}
} // namespace detail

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
        // Start the high-water mark afresh (a child begins with its parent's).
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const long before = detail::status_kib("VmRSS:");
        if (!work())
            ::_exit(1);
        const long growth = detail::status_kib("VmHWM:") - before;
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
