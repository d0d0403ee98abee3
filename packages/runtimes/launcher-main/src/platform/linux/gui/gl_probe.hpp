#pragma once
// What the display's GL is, asked once before the web view is made, so that the view composites
// only where a GPU does the work.
#include "platform/startup_steps.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace quorvane_launcher::platform::linux_gui {

// The renderer string of the display's GL ("llvmpipe (LLVM 15.0.6, 256 bits)", a GPU's name), or
// none when the display offers no GL context. On X11 it is asked through EGL, which is what the
// web view composites with, on a connection of its own; elsewhere through GDK. Asks the display
// each time (main thread, with GTK initialised).
std::optional<std::string> gl_renderer();

// Begins asking an X11 display on a thread of its own, so that the answer (loading the GL
// driver costs tens of milliseconds) comes while the main thread goes on; `display_renderer`
// takes it. Main thread, best before GTK is initialised: it then asks the X display of a session
// without Wayland, and afterwards the display GTK opened when that is an X11 one; nothing to
// begin elsewhere. `steps` is told of the step "renderer probe" from that thread.
void start_renderer_probe(const StepObserver& steps = {});

// Turns compositing off when `renderer` is a software one or there is no GL; on a GPU the
// settings keep WebKit's default.
void choose_compositing(WebKitSettings* settings, const std::optional<std::string>& renderer);

// The display's renderer as the web view's rendering was chosen by: the answer of the probe begun
// by `start_renderer_probe` (waited for), else `gl_renderer` asked now; once per process, later
// calls give the same answer. Main thread.
const std::optional<std::string>& display_renderer();

// The web view's settings made to draw as this display should (`choose_compositing` with
// `display_renderer`): every web view of the process is set up through this.
void choose_rendering(WebKitSettings* settings);

// "always", "never" (or "on demand"): for reports.
std::string_view policy_name(WebKitHardwareAccelerationPolicy policy);

} // namespace quorvane_launcher::platform::linux_gui
