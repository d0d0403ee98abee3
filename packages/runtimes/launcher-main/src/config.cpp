#include "config.hpp"

namespace quorvane_launcher::config {

namespace {

// The application icon at 32 x 32 (a round dial: a hammered gold rim, a blue swirl, a red and
// silver needle, transparent corners), painted with the rest of the artwork.
constexpr std::array<std::uint8_t, 4096> icon_pixels = {
#include "../icons/window-icon-32.inc"
};

} // namespace

std::span<const std::uint8_t, 4096> default_window_icon() {
    return icon_pixels;
}

std::string trim_base(std::string_view base) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base);
}

std::string api_base() {
    return trim_base(LANTERN_API_BASE);
}

std::optional<std::filesystem::path> ca_file() {
    constexpr std::string_view file = LANTERN_CA_FILE;
    if (file.empty())
        return std::nullopt;
    return std::filesystem::path(file);
}

} // namespace quorvane_launcher::config
