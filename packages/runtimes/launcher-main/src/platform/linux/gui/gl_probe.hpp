#pragma once
// What the display's GL is, asked once before the web view is made, so that the view composites
// only where a GPU does the work.
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace quorvane_launcher::platform::linux_gui {

// The renderer string of the display's GL ("llvmpipe (LLVM 15.0.6, 256 bits)", a GPU's name), or
// none when the display offers no GL context. Asks the display each time (main thread).
std::optional<std::string> gl_renderer();

// Turns compositing off when `renderer` is a software one or there is no GL; on a GPU the
// settings keep WebKit's default.
void choose_compositing(WebKitSettings* settings, const std::optional<std::string>& renderer);

// The display's renderer as the web view's rendering was chosen by: `gl_renderer` asked once per
// process, on the main thread with the display open; later calls give the same answer.
const std::optional<std::string>& display_renderer();

// The web view's settings made to draw as this display should (`choose_compositing` with
// `display_renderer`): every web view of the process is set up through this.
void choose_rendering(WebKitSettings* settings);

// "always", "never" (or "on demand"): for reports.
std::string_view policy_name(WebKitHardwareAccelerationPolicy policy);

} // namespace quorvane_launcher::platform::linux_gui
