#pragma once
// The launcher's start-up: the hooks the application is assembled with (second launch, window
// events, the setup step, the command dispatch) and `run`, which builds the built-in context on
// its start-up thread and runs the application.
#include "commands.hpp"
#include "platform/application.hpp"

#include <expected>
#include <memory>
#include <string>

namespace quorvane_launcher {

// The hooks of the launcher, around `runtime` (whose `Launcher` the setup step creates).
platform::AppHooks launcher_hooks(const std::shared_ptr<commands::Runtime>& runtime);

// Returns the exit status (101 when the built-in context could not be built), or the error of an
// application that could not be built.
std::expected<int, std::string> run(int argc, char** argv);

} // namespace quorvane_launcher
