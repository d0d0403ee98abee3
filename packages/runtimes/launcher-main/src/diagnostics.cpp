#include "diagnostics.hpp"

#include <cstdio>
#include <string>

namespace quorvane_launcher {

void diagnose_line(std::string_view text) {
    std::string line = "quorvane-launcher: ";
    line.reserve(line.size() + text.size() + 1);
    for (char c : text)
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    // One call, so that lines of several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace quorvane_launcher
