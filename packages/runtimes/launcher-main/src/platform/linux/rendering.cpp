/*
 * Classifies a GL renderer string by looking for a known CPU renderer's name anywhere in it,
 * ignoring case; a missing string counts as software.
 */
#include "platform/linux/rendering.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace quorvane_launcher::platform {

bool software_renderer(std::optional<std::string_view> gl_renderer) {
    if (!gl_renderer)
        return true;
    std::string lower(*gl_renderer);
    // Taking each byte as unsigned char keeps std::tolower defined for values above 127.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 4> names{"llvmpipe", "softpipe", "swrast",
                                                    "software rasterizer"};
    return std::ranges::any_of(names, [&](std::string_view n) { return lower.contains(n); });
}

} // namespace quorvane_launcher::platform
