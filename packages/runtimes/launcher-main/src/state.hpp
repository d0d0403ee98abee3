#pragma once
// Launcher: the one shared state value of the process, built once at set-up and handed by shared
// reference to every command body and background thread.
//
// Three locks: game, login, settings. Order: game before login and game before settings; the
// login and settings locks are never held together. The settings lock is held while
// "settings.json" is written; the login lock across every secret-store call and the network calls
// of a token refresh or revocation; the game lock across process scans and the game launch.
#include "platform/processes.hpp"
#include "qv_core/io_error.hpp"
#include "settings.hpp"
#include "wow.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane_launcher {

// ---- Game session ---------------------------------------------------------------------------

// One open game session; handed out whole when it ends.
struct Session {
    WowInstall install;
    std::optional<std::string> marker; // the sign-in current when it opened; none when signed out
    std::chrono::system_clock::time_point started; // the client's own start, or just before launch
};

// The game state under the game lock.
struct Game {
    std::optional<Session> session;
    std::unique_ptr<platform::Child> child; // the launch, kept until it has exited
};

// ---------------------------------------------------------------------------------------------

class Launcher {
public:
    Launcher(std::filesystem::path data_dir, Settings settings,
             std::shared_ptr<const platform::Processes> processes);

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // A copy of the settings, taken under the settings lock.
    Settings settings() const;
    // Applies `change`, saves while still holding the lock, and returns the new settings. A failed
    // save keeps the change in memory and answers "could not save settings: {e}".
    std::expected<Settings, std::string> update_settings(const std::function<void(Settings&)>& change);

    // ---- Game session (game lock) ----
    // Opens a session for `install` unless one is open: adopts a client that already runs,
    // otherwise launches the game.
    std::expected<void, qv_core::IoError> start_game(const WowInstall& install);
    // One step of the game watch: reaps the launch, opens a session when a client of the saved
    // folder runs, and returns the session that has just ended.
    std::expected<std::optional<Session>, qv_core::IoError> poll_game();
    bool game_running() const;
    const platform::Processes& processes() const { return *processes_; }

    // GAME-SIDE STUB until the sign-in half lands: always signed out.
    std::optional<std::string> session_marker() const;

private:
    std::filesystem::path data_dir_;

    mutable std::mutex game_lock_;
    Game game_;
    std::shared_ptr<const platform::Processes> processes_;

    mutable std::mutex settings_lock_;
    Settings user_settings_;
};

} // namespace quorvane_launcher
