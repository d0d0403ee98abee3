#pragma once
// The per-user folder the platform assigns to an application identifier.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane_launcher::platform {

// $XDG_DATA_HOME/{identifier}, else {home}/.local/share/{identifier}; "unknown path" when there is
// no home folder. The folder is not created.
std::expected<std::filesystem::path, std::string> data_directory(std::string_view identifier);

} // namespace quorvane_launcher::platform
