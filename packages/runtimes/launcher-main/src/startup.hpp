#pragma once
// The launcher's start-up: the hooks the application is assembled with (second launch, window
// events, the setup step, the command dispatch) and `run`, which builds the built-in context on
// its start-up thread and runs the application.
//
// The threads of the process, who starts each, what it may block on, and how it ends at quit:
// - The main thread runs the GTK loop (window, web view, tray, every reply and event to the page).
//   It never waits on the network or on the `Launcher`'s locks: every command body runs on a
//   pool. Quit ("Quit Lantern", or closing the window without a tray) ends the loop;
//   `run_and_exit` then ends the process with `_exit`.
// - The start-up thread (8 MiB stack) builds the built-in context while the main thread opens
//   the display, and is joined before the application is built.
// - Two short threads begun before GTK is initialised: the session bus connection (detached; it
//   ends once GLib holds the connection, which the single-instance registration then uses) and,
//   on X11, the renderer probe (its own connection to the X server and an EGL context; its answer
//   is waited for when the web view's settings are made, and it ends with it).
// - The blocking pool (`Runtime::pool`, up to 64 threads, each leaving after 10 s idle) runs
//   every command body but two. A body may block on HTTPS (60 s per request), the install lock,
//   the folder picker's answer, the secret service, and the sign-in's loopback listener for up to
//   300 s. Quit does not wait for it: the process ends under its workers.
// - The async workers (`Runtime::async`, up to 8) run "game_running" and "update_launcher", so a
//   pool full of waiting sign-ins never holds them up; the update hands its blocking steps to the
//   blocking pool and waits for them. Cut off at quit like the pool.
// - The game watch thread is started by the setup step (`commands::watch_game`), detached, and
//   polls every 2 s for the rest of the process (process scans under the game lock, events to the
//   page). It is never stopped; quit ends it with the process.
// - A post-game thread per ended session whose sign-in is still current, started by the watch,
//   detached: the journal upload (file reads, HTTPS). It ends with the upload, or at quit.
// - Hashing threads: planning hashes an installed tree on up to one thread per core
//   (`qv_release::install::hash_installed`), all joined before that call returns, so they live
//   inside the body that planned.
// - The secret service: each call runs under a deadline thread of its own, joined by the call.
// - HTTPS: `http` keeps its libcurl share and connection pools for the whole process (never
//   destroyed, as a call may still be running at exit); one pool serves one calling thread at a
//   time; libcurl resolves names on short threads of its own, one per lookup.
// - WebKit and GLib run threads and helper processes of their own; the web processes end with
//   the window, or with the process.
// The self-update's restart ends the loop as quit does, ends the web processes, gives the
// single-instance name back and then executes the new program in this process, on the main
// thread: the exec ends every other thread, and only the standard streams are handed on.
//
// Ownership: the `Runtime` (pools, bodies, application handle, the one `Launcher`) is made once by
// `run` and never destroyed, so that ending the process never waits in `~BlockingPool` for a body
// blocked in the browser's sign-in or a download; the watch thread and every running task hold
// shared references of their own. The application holds the hooks, the hooks hold the runtime and
// the runtime holds the application: a cycle that frees nothing, which is what the program wants;
// the tests that run several applications in one process leave each of them behind.
#include "commands.hpp"
#include "http.hpp"
#include "platform/application.hpp"
#include "self_update.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quorvane_launcher {

// What the launcher is assembled from: the built-in settings in the program; a test program
// points it at a test service and acts once the setup step is done.
struct Assembly {
    http::Endpoint service;          // the service's API, for the `Launcher`
    commands::UpdateServices update; // the self-update's (its pool becomes the runtime's)
    // Called at the end of the setup step, on the main thread, once the runtime manages the
    // `Launcher`.
    std::function<void(const std::shared_ptr<commands::Runtime>&)> after_setup;
    // Told of each start-up step (the start-up benchmark); none by default.
    platform::StepObserver steps;
};

Assembly built_in_assembly();

// The hooks of the launcher, around `runtime` (whose `Launcher` the setup step creates).
platform::AppHooks launcher_hooks(const std::shared_ptr<commands::Runtime>& runtime,
                                  Assembly assembly = built_in_assembly());

// Assembles the application around the process's runtime (made on the first call and never
// destroyed) and runs it; once per process. Returns the exit status (`stopped_at_start` when the
// built-in context could not be built), or the error of an application that could not be built.
std::expected<int, std::string> run(int argc, char** argv, Assembly assembly = built_in_assembly());

// The program: `run`, then the end of the process with its status, or with 1 and
// "quorvane-launcher: {err}" when the application could not be built. The process ends at once
// (`_exit`, after flushing standard output and error): the blocking pool's workers and the watch
// thread are not waited for, nor is anything destroyed.
[[noreturn]] void run_and_exit(int argc, char** argv, Assembly assembly = built_in_assembly());

} // namespace quorvane_launcher
