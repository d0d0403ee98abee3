#include "startup.hpp"

#include "asset_store.hpp"
#include "config.hpp"
#include "context.hpp"
#include "diagnostics.hpp"
#include "exit_status.hpp"
#include "platform/data_dir.hpp"
#include "platform/processes.hpp"
#include "platform/secret_store.hpp"
#include "platform/self_install.hpp"
#include "self_update.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "tray.hpp"

#include <cstdio>
#include <unistd.h>

namespace quorvane_launcher {

namespace {

// The setup step: runs once the window "main" exists.
std::expected<void, std::string> setup(const std::shared_ptr<commands::Runtime>& runtime,
                                       std::shared_ptr<platform::App> app,
                                       const Assembly& assembly) {
    std::shared_ptr<Launcher> launcher;
    {
        platform::TimedStep step(assembly.steps, "settings and secret store");
        auto data_dir = platform::data_directory(config::identifier);
        if (!data_dir)
            return std::unexpected(data_dir.error());
        Settings settings = Settings::load(*data_dir);
        launcher = std::make_shared<Launcher>(
            *data_dir, std::move(settings), platform::system_processes(), Api(assembly.service),
            std::shared_ptr<platform::SecretStore>(platform::system_secret_store()));
    }
    runtime->app = app;
    runtime->manage(launcher);
    {
        platform::TimedStep step(assembly.steps, "tray");
        if (auto tray = tray::install(*app); !tray) {
            diagnose("Lantern tray unavailable, Close will exit: {}", tray.error());
            tray::restore(*app);
        }
    }
    commands::watch_game(app, launcher);
    if (assembly.after_setup)
        assembly.after_setup(runtime);
    return {};
}

} // namespace

Assembly built_in_assembly() {
    return {Api::built_in().endpoint(),
            commands::built_in_update_services(platform::system_self_installer()),
            {}};
}

platform::AppHooks launcher_hooks(const std::shared_ptr<commands::Runtime>& runtime,
                                  Assembly assembly) {
    platform::AppHooks hooks;
    hooks.steps = assembly.steps;
    hooks.second_launch = [](platform::App& app, std::vector<std::string>, std::filesystem::path) {
        tray::restore(app);
    };
    hooks.window_event = [](platform::App& app, platform::Window& window,
                            platform::WindowEvent event) {
        return tray::window_event(app, window, event);
    };
    hooks.setup = [runtime, assembly = std::move(assembly)](std::shared_ptr<platform::App> app) {
        return setup(runtime, std::move(app), assembly);
    };
    hooks.commands = [runtime](platform::Invocation invocation) {
        return commands::dispatch(runtime, std::move(invocation));
    };
    return hooks;
}

std::expected<int, std::string> run(int argc, char** argv, Assembly assembly) {
    // Never destroyed: when the event loop ends, its workers may still wait in a sign-in or a
    // download, and destroying the pools would wait for them (see the process model).
    static const auto* const runtime =
        new std::shared_ptr<commands::Runtime>(std::make_shared<commands::Runtime>());
    (*runtime)->pool = std::make_shared<commands::BlockingPool>();
    assembly.update.pool = (*runtime)->pool;
    (*runtime)->bodies.update_launcher = commands::update_launcher_body(assembly.update);
    auto hooks = launcher_hooks(*runtime, std::move(assembly));
    // The context is built beside what the application needs first and that does not depend on
    // it (the display, its renderer, the bus connection); the application is built once both
    // are there, so a context that fails still ends the start before anything is shown.
    auto startup = context::StartupThread::start(assets::embedded(), &hooks.steps);
    auto prepared = platform::prepare_application(config::identifier, hooks.steps);
    auto context = startup ? startup->join()
                           : std::expected<context::Context, std::string>(
                                 std::unexpected(startup.error()));
    if (!context) {
        diagnose("building the built-in context failed: {}", context.error());
        return stopped_at_start;
    }
    if (!prepared)
        return std::unexpected(prepared.error());
    return platform::run_application(*context, std::move(hooks), argc, argv);
}

void run_and_exit(int argc, char** argv, Assembly assembly) {
    auto status = run(argc, argv, std::move(assembly));
    if (!status)
        diagnose("{}", status.error());
    std::fflush(nullptr);
    ::_exit(status ? *status : 1);
}

} // namespace quorvane_launcher
