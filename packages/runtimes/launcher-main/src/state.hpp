#pragma once
// Launcher: the one shared state value of the process, built once at set-up and handed by shared
// reference to every command body and background thread.
//
// Three locks: game, login, settings. Order: game before login and game before settings; the
// login and settings locks are never held together. The settings lock is held while
// "settings.json" is written; the login lock across every secret-store call and the network calls
// of a token refresh or revocation; the game lock across process scans and the game launch.
#include "settings.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace quorvane_launcher {

class Launcher {
public:
    Launcher(std::filesystem::path data_dir, Settings settings);

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // A copy of the settings, taken under the settings lock.
    Settings settings() const;
    // Applies `change`, saves while still holding the lock, and returns the new settings. A failed
    // save keeps the change in memory and answers "could not save settings: {e}".
    std::expected<Settings, std::string> update_settings(const std::function<void(Settings&)>& change);

private:
    std::filesystem::path data_dir_;

    mutable std::mutex settings_lock_;
    Settings user_settings_;
};

} // namespace quorvane_launcher
