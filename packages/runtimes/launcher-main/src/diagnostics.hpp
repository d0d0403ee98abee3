#pragma once
// Diagnostics: what the launcher has to say that does not reach the page. Each is one line on
// standard error, "quorvane-launcher: {text}"; there are no levels and no log file. The core and
// the platform backends write through `diagnose` alone, so every line has the one form.
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace quorvane_launcher {

// Writes "quorvane-launcher: {text}" and a line feed to standard error in one write and flushes
// it; line breaks inside `text` become spaces, so that a diagnostic stays one line.
void diagnose_line(std::string_view text);

template <class... Args> void diagnose(fmt::format_string<Args...> format, Args&&... args) {
    diagnose_line(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace quorvane_launcher
