#pragma once
// The launcher's window as the X server sees it (x11_close.cpp, where Xlib stays apart from the
// tests: its macros collide with GoogleTest's names).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lantern_gui {

// Asks the window to close the way a window manager's close button does.
bool request_close(const std::string& window);
// True once a window manager has announced itself on the root window.
bool window_manager_running();
// The window's WM_CLASS as "{name}/{class}", empty when it has none.
std::string window_class(const std::string& window);

// One picture of a window, sampled on a grid of 16 pixels: its most common colour (0xRRGGBB),
// the share of the samples that have it, and how many colours there are.
struct Frame {
    std::uint32_t colour;
    double share;
    int colours;
};

// Pictures of the window titled `title` from the moment it is mapped, as fast as the server gives
// them, until `enough` is satisfied with them or `limit` has passed. Empty when no such window was
// mapped within `limit`.
std::vector<Frame> frames_from_map(const std::string& title, std::chrono::milliseconds limit,
                                   const std::function<bool(const std::vector<Frame>&)>& enough);

} // namespace lantern_gui
