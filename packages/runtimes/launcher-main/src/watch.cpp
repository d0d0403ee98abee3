// The game watch thread and the post-game threads. Neither holds a Launcher lock while it sends
// an event, starts a thread or sleeps; each lock is taken inside the Launcher's own operations.
#include "watch.hpp"

#include "commands.hpp"
#include "diagnostics.hpp"
#include "exit_status.hpp"
#include "journal.hpp"
#include "qv_core/json.hpp"

#include <cstdlib>
#include <exception>
#include <thread>

namespace quorvane_launcher::commands {

namespace {

void report(std::string_view what, const std::string& error) {
    diagnose("{}: {}", what, error);
}

// Runs one step of a thread; anything it throws (out of memory reading a huge file, above all)
// is one line on standard error and the thread goes on. False when it threw.
template <class F> bool guarded(std::string_view what, F&& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        report(what, e.what());
    } catch (...) {
        report(what, "unknown failure");
    }
    return false;
}

} // namespace

void post_game(platform::App& app, Launcher& launcher, const Session& session,
               const SyncAfterExit& sync) {
    const std::string& marker = *session.marker;
    // Stays a failure when the sync throws before it answers.
    std::expected<std::string, std::string> outcome = std::unexpected(std::string());
    guarded("the journal sync stopped",
            [&] { outcome = sync(launcher, session.install, session.started, marker); });
    // A sign-in that moved on meanwhile hears nothing of the old one's upload.
    if (launcher.session_marker() != marker)
        return;
    const std::string text = outcome ? *outcome : std::string(sync_failed);
    if (auto sent = app.emit("journal-sync", qv_core::json::quote(text)); !sent)
        report("Journal status unavailable", sent.error());
}

std::expected<void, std::string> start_post_game(std::shared_ptr<platform::App> app,
                                                 std::shared_ptr<Launcher> launcher,
                                                 Session session) {
    try {
        std::thread([app = std::move(app), launcher = std::move(launcher),
                     session = std::move(session)] {
            guarded("the journal sync stopped",
                    [&] { post_game(*app, *launcher, session, journal::sync_after_exit); });
        }).detach();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

GameWatch::GameWatch(std::shared_ptr<platform::App> app, std::shared_ptr<Launcher> launcher,
                     StartPostGame start_post_game, Clock now)
    : app_(std::move(app)), launcher_(std::move(launcher)),
      start_post_game_(std::move(start_post_game)), now_(std::move(now)), update_mark_(now_()) {}

void GameWatch::step() {
    guarded("the game watch skipped a step", [this] { step_once(); });
}

void GameWatch::step_once() {
    // Measured on the monotonic clock, from the moment of sending, so changes of the wall clock
    // move nothing and each interval lasts at least the full period.
    if (now_() - update_mark_ >= update_interval) {
        update_mark_ = now_();
        if (auto sent = app_->emit("updates-due", "null"); !sent)
            report("Could not schedule an update check", sent.error());
    }

    // A failed poll is dropped: the state is asked again below and at the next step.
    auto polled = launcher_->poll_game();
    std::optional<Session> ended;
    if (polled && *polled)
        ended = std::move(**polled);

    const bool running = launcher_->game_running();
    if (running != last_running_ || ended) {
        if (auto sent = app_->emit("game-running", running ? "true" : "false"); !sent)
            report("Game status unavailable", sent.error());
    }
    last_running_ = running;

    // Only a session that began signed in, under the sign-in that is still current, gets its
    // journals uploaded.
    if (ended && ended->marker && launcher_->session_marker() == ended->marker) {
        if (auto started = start_post_game_(std::move(*ended)); !started)
            report("could not start the journal sync", started.error());
    }
}

void watch_game(std::shared_ptr<platform::App> app, std::shared_ptr<Launcher> launcher) {
    try {
        std::thread([app, launcher] {
            GameWatch watch(app, launcher, [app, launcher](Session session) {
                return start_post_game(app, launcher, std::move(session));
            });
            for (;;) {
                watch.step();
                std::this_thread::sleep_for(watch_period);
            }
        }).detach();
    } catch (const std::exception& e) {
        // Without the watch no session would ever end or upload: stop as a failed start does.
        report("failed to spawn thread", e.what());
        std::_Exit(stopped_at_start);
    }
}

} // namespace quorvane_launcher::commands
