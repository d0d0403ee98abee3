// The game half of Launcher: one session at a time, opened by a launch or adopted from a running
// client, ended when neither the launch nor a client runs. The game lock is held across the
// process scans and the launch so that two callers cannot both start the game. (A std::mutex is
// never poisoned: a failure that unwinds through a guard releases it and the next caller goes on.)
#include "client.hpp"
#include "state.hpp"

namespace quorvane_launcher {

using qv_core::IoError;

std::expected<void, IoError> Launcher::start_game(const WowInstall& install) {
    std::lock_guard guard(game_lock_);
    auto marker = session_marker();
    if (game_.session)
        return {};

    auto running = client::started(*processes_, install.executable);
    if (!running)
        return std::unexpected(running.error());
    if (*running) {
        game_.session = Session{install, std::move(marker), **running};
        return {};
    }

    const auto before_launch = std::chrono::system_clock::now();
    auto child = wow::launch(*processes_, install);
    if (!child)
        return std::unexpected(child.error());
    game_.child = std::move(*child);
    game_.session = Session{install, std::move(marker), before_launch};
    return {};
}

std::expected<std::optional<Session>, IoError> Launcher::poll_game() {
    std::lock_guard guard(game_lock_);
    std::optional<WowInstall> candidate;
    if (!game_.session) {
        if (auto root = settings().wow_root)
            candidate = wow::find(*root);
    }
    auto marker = session_marker();

    if (game_.child) {
        auto exited = game_.child->exited();
        if (!exited)
            return std::unexpected(exited.error());
        if (!*exited)
            return std::nullopt;
        game_.child.reset();
    }

    if (game_.session) {
        auto running = client::started(*processes_, game_.session->install.executable);
        if (!running)
            return std::unexpected(running.error());
        if (*running)
            return std::nullopt;
        std::optional<Session> ended = std::move(game_.session);
        game_.session.reset();
        return ended;
    }

    if (candidate) {
        auto running = client::started(*processes_, candidate->executable);
        if (!running)
            return std::unexpected(running.error());
        if (*running)
            game_.session = Session{std::move(*candidate), std::move(marker), **running};
    }
    return std::nullopt;
}

bool Launcher::game_running() const {
    std::lock_guard guard(game_lock_);
    return game_.session.has_value();
}

} // namespace quorvane_launcher
