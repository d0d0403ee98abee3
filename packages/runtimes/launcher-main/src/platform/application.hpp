#pragma once
// Building and running the application: the single-instance guard, the window "main" with its web
// view serving the embedded page, the command channel, and the event loop.
#include "context.hpp"
#include "platform/app.hpp"
#include "platform/startup_steps.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher::platform {

struct AppHooks {
    // In the running instance when the program is launched again (main thread).
    std::function<void(App&, std::vector<std::string> args, std::filesystem::path cwd)>
        second_launch;
    // Every window event; true consumes it (a close request is then not carried out).
    std::function<bool(App&, Window&, WindowEvent)> window_event;
    // Once, on the main thread, right after the window "main" was created.
    std::function<std::expected<void, std::string>(std::shared_ptr<App>)> setup;
    // The page's command requests; false when the name is no command.
    std::function<bool(Invocation)> commands;
    // Told of each start-up step the application runs, up to the page's first command.
    StepObserver steps;
};

// What the application needs before its window and that depends on nothing of the context, so
// that it can be done while the context is built beside it: the session bus connection and the
// probe of the display's renderer for the web view begun on threads of their own (the
// single-instance registration then finds the connection made; the probe on X11 only), and GTK
// initialised on the display with `program` as the program's name. The error says why no display could be
// opened. Done once per process, on the main thread; `run_application` does it when it was not
// done before.
std::expected<void, std::string> prepare_application(std::string_view program,
                                                     const StepObserver& steps);

// Builds the application from `context` and runs its event loop. Returns the exit status, or an
// error when the application cannot be built. A second launch hands its arguments to the running
// instance and returns that instance's answer (0).
std::expected<int, std::string> run_application(const context::Context& context, AppHooks hooks,
                                                int argc, char** argv);

} // namespace quorvane_launcher::platform
