#pragma once
// Launcher: the one shared state value of the process, built once at set-up and handed by shared
// reference to every command body and background thread.
//
// Three locks: game, login, settings. Order: game before login and game before settings; the
// login and settings locks are never held together. The settings lock is held while
// "settings.json" is written; the login lock across every secret-store call and the network calls
// of a token refresh or revocation; the game lock across process scans and the game launch.
#include "api.hpp"
#include "oidc.hpp"
#include "platform/processes.hpp"
#include "platform/secret_store.hpp"
#include "qv_core/io_error.hpp"
#include "secret.hpp"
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

// ---- Sign-in session ------------------------------------------------------------------------

// The in-memory session under the login lock. Unknown after start-up (nothing present,
// `signed_out` false), signed in (access, expiry and marker present) or signed out.
struct Login {
    std::optional<SecretString> access;
    // Identifies one sign-in inside the process: 16 random bytes, URL-safe base64 (22 chars).
    std::optional<std::string> marker;
    std::optional<std::chrono::system_clock::time_point> expires; // access is not used from then
    bool signed_out = false; // the stored secret is not consulted again

    // Stores the refresh token, takes over the access token and expiry, makes a marker when there
    // is none. A storage failure leaves the Login unchanged.
    std::expected<void, std::string> install(platform::SecretStore& store, Tokens tokens);
    // Resets to signed out, then deletes the stored secret.
    std::expected<void, std::string> clear(platform::SecretStore& store);
    void reset();
};

inline constexpr std::string_view revoke_failed_message =
    "Signed out locally. Could not reach the server to revoke this device.";

// ---------------------------------------------------------------------------------------------

class Launcher {
public:
    // `api`: the service client; `secrets`: the credential store (none: every store call fails,
    // so no session survives a restart).
    Launcher(std::filesystem::path data_dir, Settings settings,
             std::shared_ptr<const platform::Processes> processes, Api api = Api::built_in(),
             std::shared_ptr<platform::SecretStore> secrets = nullptr);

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

    // ---- Sign-in session (login lock) ----
    const Api& api() const { return api_; }
    // A valid access token, refreshing or revoking as needed; none when signed out. The login
    // lock is held for the whole call, network calls included.
    std::expected<std::optional<SecretString>, ApiError> access();
    // `access` with its error dropped.
    std::optional<SecretString> token();
    // A token only while the sign-in named by `marker` is still current: "Account changed" when
    // it is not, "Sign in first" when signed out, an ApiError's text when renewal fails.
    std::expected<SecretString, std::string> access_for(std::string_view marker);
    std::optional<std::string> session_marker() const;
    // The signed-in account as the service reports it; none when not signed in. A token the
    // service no longer accepts ends the session (if no one has refreshed it meanwhile).
    std::expected<std::optional<Account>, ApiError> account();
    // Installs an interactive sign-in as a new session with a new marker.
    std::expected<void, std::string> signed_in(Tokens tokens);
    // Revokes the token at the service, drops the session and deletes the stored secret.
    std::expected<void, std::string> sign_out();

private:
    std::expected<std::optional<SecretString>, ApiError> access(Login& login);
    platform::SecretStore& secrets();

    std::filesystem::path data_dir_;
    Api api_;
    std::shared_ptr<platform::SecretStore> secrets_;

    mutable std::mutex login_lock_;
    Login login_;

    mutable std::mutex game_lock_;
    Game game_;
    std::shared_ptr<const platform::Processes> processes_;

    mutable std::mutex settings_lock_;
    Settings user_settings_;
};

} // namespace quorvane_launcher
