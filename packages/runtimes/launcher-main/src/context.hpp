#pragma once
// The built-in application context: the configuration the application is built from, assembled
// once at start-up by one straight-line routine on a start-up thread with an 8 MiB stack.
#include "asset_store.hpp"
#include "config.hpp"
#include "platform/startup_steps.hpp"

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane_launcher::context {

// What the page of the window "main" may ask of the native side besides the launcher's own
// commands (which are always open to it): listening to events and these window operations.
struct Capability {
    std::string_view identifier = "main";
    std::string_view window = config::main_window.label; // the window it is granted to
    bool local = true; // the application's own page only; no remote content
    std::array<std::string_view, 4> permissions{"core:default", "core:window:allow-minimize",
                                                "core:window:allow-close",
                                                "core:window:allow-start-dragging"};
};

struct Context {
    std::string_view identifier;
    std::string_view product_name;
    std::string_view version;
    config::WindowConfig window;
    std::string policy;
    Capability capability;
    config::UpdaterConfig updater;
    config::PackageInfo package;
    std::span<const std::uint8_t, 4096> icon;
    assets::AssetStore assets;
    std::string token;         // per launch; only the injected script holds it
    std::string bridge_script; // injected at document start into the top frame
    std::string bridge_relay;  // the same, into the bridge's own script world; holds the token
};

// Assembles the context around `assets`.
Context inner(assets::AssetStore assets);

// The start-up thread: `inner` on a thread of its own with an 8 MiB stack, named
// "lantern-startup", so that the caller can do other work while it runs. `join` waits for it
// and gives the context; the destructor joins a thread that was not joined.
class StartupThread {
public:
    // A thread that cannot be started gives "unable to create thread with 8MiB stack". `steps`
    // (when set) is told of the step "context thread" from the start to the context built, on
    // the start-up thread; it must outlive the thread.
    static std::expected<StartupThread, std::string>
    start(assets::AssetStore assets, const platform::StepObserver* steps = nullptr);

    // The context, or the text of the failure while building it. Once.
    std::expected<Context, std::string> join();

    StartupThread(StartupThread&&) noexcept;
    StartupThread& operator=(StartupThread&&) = delete;
    ~StartupThread();

    struct Job;

private:
    explicit StartupThread(std::unique_ptr<Job> job);
    std::unique_ptr<Job> job_;
};

// Starts the start-up thread and joins it at once.
std::expected<Context, std::string> build_on_startup_thread(assets::AssetStore assets);

inline constexpr std::size_t startup_stack_size = 8 * 1024 * 1024;

} // namespace quorvane_launcher::context
