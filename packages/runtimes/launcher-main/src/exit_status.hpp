#pragma once
// The process's exit statuses: 0 when "Quit Lantern" (or closing the window without a tray) ends
// the application and for a second launch that handed over to the running instance; 1 when the
// application cannot be assembled (no display, the setup step failed); and the one below.
namespace quorvane_launcher {

// The start-up stopped in the launcher's own work: the built-in context did not build, or the game
// watch thread could not be started. A status of its own keeps a broken program apart from a
// session it cannot run in (1), for whoever reads the status: a script, a crash report.
inline constexpr int stopped_at_start = 101;

} // namespace quorvane_launcher
