/*
 * Finds an application's per-user data folder: an absolute XDG_DATA_HOME comes first, then
 * .local/share under the home folder, taken from HOME or else the user database. Relative values
 * are skipped, and an empty home path becomes the error "unknown path".
 */
#include "platform/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvane_launcher::platform {

namespace {

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        // Copied into a path before `buffer`, which holds the text, goes away.
        return found->pw_dir;
    }
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> data_directory(std::string_view identifier) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / identifier;
    }
    std::filesystem::path home = home_folder();
    if (home.empty())
        return std::unexpected(std::string("unknown path"));
    return home / ".local" / "share" / identifier;
}

} // namespace quorvane_launcher::platform
