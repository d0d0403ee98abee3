#pragma once
// The launcher's window as the X server sees it (x11_close.cpp, where Xlib stays apart from the
// tests: its macros collide with GoogleTest's names).
#include <string>

namespace lantern_gui {

// Asks the window to close the way a window manager's close button does.
bool request_close(const std::string& window);
// True once a window manager has announced itself on the root window.
bool window_manager_running();
// The window's WM_CLASS as "{name}/{class}", empty when it has none.
std::string window_class(const std::string& window);

} // namespace lantern_gui
