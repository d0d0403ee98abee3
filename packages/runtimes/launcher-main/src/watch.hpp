#pragma once
// The game watch: one thread for the life of the process that brings the game session up to
// date every 2 s, tells the page whether the game runs ("game-running") and when to look for
// updates again ("updates-due"), and hands each session that ended under a still-current sign-in
// to a post-game thread, which uploads its journals and reports the outcome ("journal-sync").
//
// `commands::watch_game` (commands.hpp) starts it; the pieces are here so that tests can drive
// single steps with their own clock.
#include "platform/app.hpp"
#include "state.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quorvane_launcher::commands {

inline constexpr std::chrono::seconds watch_period{2};
inline constexpr std::chrono::seconds update_interval{1800};

inline constexpr std::string_view sync_failed = "Sync failed. You can share manually.";

// The journal upload of one ended session: a status sentence, or the text of what failed.
using SyncAfterExit = std::function<std::expected<std::string, std::string>(
    Launcher&, const WowInstall&, std::chrono::system_clock::time_point, const std::string&)>;

// The post-game thread's work: the upload, then "journal-sync" with its outcome while the
// sign-in is still the session's. `session.marker` must be present.
void post_game(platform::App& app, Launcher& launcher, const Session& session,
               const SyncAfterExit& sync);

// Starts a detached post-game thread for `session`; an error when no thread can be made.
std::expected<void, std::string> start_post_game(std::shared_ptr<platform::App> app,
                                                 std::shared_ptr<Launcher> launcher,
                                                 Session session);

class GameWatch {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Hands an ended session to its post-game thread.
    using StartPostGame = std::function<std::expected<void, std::string>(Session)>;

    // The update mark starts at `now()`.
    GameWatch(std::shared_ptr<platform::App> app, std::shared_ptr<Launcher> launcher,
              StartPostGame start_post_game, Clock now = std::chrono::steady_clock::now);

    // One pass of the loop, without its pause. What it throws is reported on standard error and
    // the watch goes on.
    void step();

private:
    void step_once();
    std::shared_ptr<platform::App> app_;
    std::shared_ptr<Launcher> launcher_;
    StartPostGame start_post_game_;
    Clock now_;
    std::chrono::steady_clock::time_point update_mark_;
    bool last_running_ = false;
};

} // namespace quorvane_launcher::commands
