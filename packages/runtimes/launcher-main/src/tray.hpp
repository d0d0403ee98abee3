#pragma once
// The tray item and the window's close and restore behaviour: while the item exists, closing the
// window "main" hides it, and "Open Lantern" brings it back.
#include "config.hpp"
#include "platform/app.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quorvane_launcher::tray {

inline constexpr std::string_view item_id = "lantern";
inline constexpr std::string_view open_id = "lantern-open";
inline constexpr std::string_view quit_id = "lantern-quit";
// The window it hides and restores: the one the configuration makes.
inline constexpr std::string_view window_label = config::main_window.label;

// Creates the item "lantern" with "Open Lantern" and "Quit Lantern". The first failure is
// returned; nothing is kept then.
std::expected<void, std::string> install(platform::App& app);

// The menu's handler: "lantern-open" restores, "lantern-quit" ends with status 0, others nothing.
void on_menu(platform::App& app, std::string_view id);

// The window-event handler. Returns true when the event is consumed (the close is prevented).
bool window_event(platform::App& app, platform::Window& window, platform::WindowEvent event);

// Shows, unminimizes and focuses the window "main"; stops at the first failure and prints
// "Could not restore Lantern: {e}". A missing window is not a failure.
void restore(platform::App& app);

} // namespace quorvane_launcher::tray
