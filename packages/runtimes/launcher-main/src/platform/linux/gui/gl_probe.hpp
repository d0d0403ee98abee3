#pragma once
// What the display's GL is, asked once before the web view is made, so that the view composites
// only where a GPU does the work.
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace quorvane_launcher::platform::linux_gui {

// The renderer string of the display's GL ("llvmpipe (LLVM 15.0.6, 256 bits)", a GPU's name), or
// none when the display offers no GL context.
std::optional<std::string> gl_renderer();

// Turns compositing off when `renderer` is a software one or there is no GL; on a GPU the
// settings keep WebKit's default.
void choose_compositing(WebKitSettings* settings, const std::optional<std::string>& renderer);

} // namespace quorvane_launcher::platform::linux_gui
