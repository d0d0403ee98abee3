/*
 * Drives the game watch one step at a time against fakes: a scripted process list, an in-memory
 * secret store, an application that records its events, and a clock that tests set by hand. The
 * Watch fixture ties them together, and its step() returns just the events that one step added.
 * Finished sessions land in a vector instead of starting a sync, so the PostGame tests call
 * commands::post_game directly with their own upload function. The last test is the exception: it
 * starts the real thread and has to lock the event list.
 */
#include "watch.hpp"

#include "commands.hpp"

#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/memory_secret_store.hpp"
#include "lantern_testing/scripted_processes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::FakeApp;
using lantern_testing::MemorySecretStore;
using lantern_testing::ScriptedProcesses;
using lantern_testing::TempDir;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using Events = std::vector<std::pair<std::string, std::string>>;

namespace {

// An application whose event service refuses every event (but still records what was tried).
class RefusingApp : public FakeApp {
public:
    // The base call comes first so that the attempt is in events even though the caller gets an
    // error.
    std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
        (void)FakeApp::emit(name, std::move(payload));
        return std::unexpected(std::string("the page is gone"));
    }
};

// A service address on this machine where nothing listens: a sign-out's revocation fails at once.
Api nowhere() {
    return Api(http::Endpoint{"https://127.0.0.1:1", std::nullopt});
}

// Members are initialised in the order they are declared: t before root, root before exe, and now
// before the watch that reads it. The watch comes last, so it is destroyed first, while everything
// its callbacks reach through this still exists.
struct Watch {
    TempDir t;
    fs::path root = t / "WoW" / "_forever_";
    fs::path exe = lantern_testing::game_executable(root);
    std::shared_ptr<ScriptedProcesses> processes = std::make_shared<ScriptedProcesses>();
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<Launcher> launcher;
    std::shared_ptr<FakeApp> app;
    steady_clock::time_point now = steady_clock::now();
    std::vector<Session> handed; // sessions given to a post-game thread
    std::optional<std::string> refuse_post_game;
    std::unique_ptr<commands::GameWatch> watch;

    explicit Watch(std::shared_ptr<FakeApp> a = std::make_shared<FakeApp>()) : app(std::move(a)) {
        // Tests dereference wow::find(root) directly, so the game folder has to be laid out here.
        lantern_testing::make_game_folder(root);
        launcher = std::make_shared<Launcher>(t / "data", Settings{root, Channel::Stable},
                                              processes, nowhere(), store);
        watch = std::make_unique<commands::GameWatch>(
            app, launcher,
            [this](Session s) -> std::expected<void, std::string> {
                // The refusal is checked before the session is stored, so a refused session never
                // shows up in handed.
                if (refuse_post_game)
                    return std::unexpected(*refuse_post_game);
                handed.push_back(std::move(s));
                return {};
            },
            [this] { return now; });
    }

    // A failed assertion here leaves only this helper, not the test that called it. The tokens run
    // for an hour, far longer than a test.
    void sign_in() {
        ASSERT_TRUE(launcher->signed_in(
            Tokens{SecretString("access"), SecretString("refresh"), system_clock::now() + 1h}));
    }
    // One step, then the pause.
    Events step() {
        // Events are only appended, so the old size marks where this step's events begin: with two
        // events before and one added, just the third is returned. The clock moves after the step,
        // so a step sees exactly the time the test has set.
        std::size_t before = app->events.size();
        watch->step();
        now += commands::watch_period;
        return Events(app->events.begin() + static_cast<std::ptrdiff_t>(before), app->events.end());
    }
};

const Events none{};
// Payloads are JSON text, not C++ values: true and null stand bare, while a string carries its own
// quotes, as in the journal-sync cases below.
const Events running{{"game-running", "true"}};
const Events stopped{{"game-running", "false"}};

} // namespace

TEST(GameWatch, GameNeverRunsAndUpdatesComeEveryHalfHour) {
    Watch w;
    // Read before the first step, because step() moves now on by one pause. Each later assignment
    // to now replaces that drift with an exact time.
    const auto t0 = w.now;     // the update mark
    EXPECT_EQ(w.step(), none); // never at start
    w.now = t0 + 1799s;
    EXPECT_EQ(w.step(), none);
    w.now = t0 + 1800s; // the first step on or after 1800 s
    EXPECT_EQ(w.step(), (Events{{"updates-due", "null"}}));
    EXPECT_EQ(w.step(), none);
    // The mark moved to the moment of sending: the next one is 1800 s after that.
    w.now = t0 + 3599s;
    // 3599 - 1800 = 1799 s since the last sending, one second short.
    EXPECT_EQ(w.step(), none);
    // 1801 s have passed, so this one goes out a second late and the mark moves to 3601, not to
    // 3600.
    w.now = t0 + 3601s;
    EXPECT_EQ(w.step(), (Events{{"updates-due", "null"}}));
    // A fixed half-hour grid would fire here. Counted from the mark it is 5400 - 3601 = 1799 s, so
    // nothing is due until 5401.
    w.now = t0 + 5400s;
    EXPECT_EQ(w.step(), none);
    w.now = t0 + 5401s;
    EXPECT_EQ(w.step(), (Events{{"updates-due", "null"}}));
    EXPECT_TRUE(w.handed.empty());
}

TEST(GameWatch, GameAlreadyRunningAtStartThenQuits) {
    Watch w;
    w.sign_in();
    // Dividing by 1s and multiplying again drops the fraction: 12.7 s becomes 12, then 12 s. The
    // start time is compared for equality below, so it is kept to a whole second.
    const auto client_start =
        system_clock::time_point(system_clock::now().time_since_epoch() / 1s * 1s) - 600s;
    w.processes->run(w.exe, client_start);
    EXPECT_EQ(w.step(), running); // the very first step adopts the client
    EXPECT_EQ(w.step(), none);
    EXPECT_EQ(w.step(), none);
    w.processes->quit_all();
    EXPECT_EQ(w.step(), stopped);
    EXPECT_EQ(w.step(), none);
    ASSERT_EQ(w.handed.size(), 1u);
    EXPECT_EQ(w.handed[0].install.root, w.root);
    EXPECT_EQ(w.handed[0].started, client_start);
    // The sign-in did not change during the game, so the session still carries the launcher's
    // current marker.
    EXPECT_EQ(w.handed[0].marker, w.launcher->session_marker());
}

TEST(GameWatch, OnlySessionsOfTheCurrentSignInGetASync) {
    const auto start = system_clock::now() - 60s;
    struct Case {
        const char* name;
        bool signed_in_at_start;
        // Runs after the step that adopts the client and before the one that sees it gone, so a
        // change made here falls inside the session.
        std::function<void(Watch&)> during; // while the game runs
        bool synced;
    };
    const std::vector<Case> cases{
        {"signed in throughout", true, [](Watch&) {}, true},
        {"signed out at start", false, [](Watch&) {}, false},
        {"signed in during the game", false, [](Watch& w) { w.sign_in(); }, false},
        {"signed out during the game", true, [](Watch& w) { (void)w.launcher->sign_out(); }, false},
        {"signed out and in again", true,
         [](Watch& w) {
             (void)w.launcher->sign_out();
             // Signed in at both ends and still no sync: the sign-in at the end must be the same
             // one as at the start, not just any.
             w.sign_in();
         },
         false},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so no sign-in, session or event carries over to the next.
        Watch w;
        if (c.signed_in_at_start)
            w.sign_in();
        w.processes->run(w.exe, start);
        EXPECT_EQ(w.step(), running) << c.name;
        c.during(w);
        w.processes->quit_all();
        // The stop is reported in every case; only the handing over of the session depends on the
        // sign-in.
        EXPECT_EQ(w.step(), stopped) << c.name;
        EXPECT_EQ(w.handed.size(), c.synced ? 1u : 0u) << c.name;
    }
}

// A failed poll says nothing about the game, so the last known state stands. The client quits
// while polls fail, and the stop is noticed, and the session handed over once, only when a poll
// works again.
TEST(GameWatch, FailingPollIsSilent) {
    Watch w;
    w.sign_in();
    w.processes->run(w.exe, system_clock::now() - 60s);
    EXPECT_EQ(w.step(), running);
    w.processes->fail(true);
    w.processes->quit_all();
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.step(), none);
    EXPECT_EQ(w.step(), none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The process is already gone here, but no successful poll has shown it yet.
    EXPECT_TRUE(w.launcher->game_running());
    w.processes->fail(false);
    EXPECT_EQ(w.step(), stopped);
    EXPECT_EQ(w.handed.size(), 1u);
}

// The watch compares the launcher's state with what it last reported, whoever changed that state.
// With the poll failing, only start_game can have opened the session.
TEST(GameWatch, ACommandsChangeIsReportedAtTheNextStep) {
    Watch w;
    EXPECT_EQ(w.step(), none);
    // Play adopts a client between two steps; the watch reports the open session.
    w.processes->run(w.exe, system_clock::now() - 5s);
    ASSERT_TRUE(w.launcher->start_game(*wow::find(w.root)));
    w.processes->fail(true); // the poll fails, the state is still read
    EXPECT_EQ(w.step(), running);
}

TEST(GameWatch, RefusedEventsAreReportedAndTheStateMovesOn) {
    Watch w(std::make_shared<RefusingApp>());
    w.sign_in();
    w.processes->run(w.exe, system_clock::now() - 60s);
    testing::internal::CaptureStderr();
    w.step();
    w.step(); // the running value was updated all the same: nothing tried again
    // The next step finds the update check due and is refused. The one after it prints nothing
    // more, so a refused check moves the mark just as a delivered one does.
    w.now += commands::update_interval;
    w.step();
    w.step();
    w.processes->quit_all();
    w.refuse_post_game = "Resource temporarily unavailable";
    w.step();
    // Six steps give four messages: the start, the update check, then the stop and the refused
    // sync from the last step, in that order. Steps two and four, and any retry, would add lines
    // here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quorvane-launcher: Game status unavailable: the page is gone\n"
              "quorvane-launcher: Could not schedule an update check: the page is gone\n"
              "quorvane-launcher: Game status unavailable: the page is gone\n"
              "quorvane-launcher: could not start the journal sync: Resource temporarily "
              "unavailable\n");
    // The refusing application still records attempts, so this shows each event was tried exactly
    // once.
    EXPECT_EQ(w.app->events, (Events{running[0], {"updates-due", "null"}, stopped[0]}));
    // The watch goes on.
    w.refuse_post_game.reset();
    w.processes->run(w.exe, system_clock::now());
    // This event is refused as well; its message was checked above, so it is caught and dropped.
    testing::internal::CaptureStderr();
    w.step();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.app->events.back(), running[0]);
}

TEST(PostGame, ReportsTheOutcomeWhileTheSignInIsTheSessions) {
    struct Case {
        const char* name;
        // Holds the message to show on success, or the error text on failure. The failed case
        // shows that the error text does not reach the page: the event carries a fixed sentence
        // instead.
        std::expected<std::string, std::string> outcome;
        bool change_sign_in; // during the upload
        Events want;
    };
    const std::vector<Case> cases{
        {"complete",
         std::string("Journal sync complete."),
         false,
         {{"journal-sync", "\"Journal sync complete.\""}}},
        {"nothing",
         std::string("No eligible journals to sync."),
         false,
         {{"journal-sync", "\"No eligible journals to sync.\""}}},
        {"failed",
         std::unexpected(std::string("Mossbury’s Lantern answered with HTTP 500")),
         false,
         {{"journal-sync", "\"Sync failed. You can share manually.\""}}},
        {"signed in anew meanwhile", std::string("Journal sync complete."), true, {}},
    };
    for (const auto& c : cases) {
        Watch w;
        w.sign_in();
        // Built by hand with the current marker, so post_game can be tested without any step of
        // the watch.
        Session s{*wow::find(w.root), w.launcher->session_marker(), system_clock::now() - 60s};
        int calls = 0;
        commands::post_game(*w.app, *w.launcher, s,
                            [&](Launcher& l, const WowInstall& install,
                                system_clock::time_point started, const std::string& marker) {
                                ++calls;
                                EXPECT_EQ(&l, w.launcher.get());
                                EXPECT_EQ(install, s.install);
                                EXPECT_EQ(started, s.started);
                                EXPECT_EQ(marker, *s.marker);
                                // The sign-in changes while the upload is running. The upload
                                // still succeeds, but its session now belongs to an earlier
                                // sign-in, so no event is wanted.
                                if (c.change_sign_in) {
                                    (void)l.sign_out();
                                    w.sign_in();
                                }
                                return c.outcome;
                            });
        // One call in the changed case too: the comparison that silences the report comes after
        // the upload, not instead of it.
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(w.app->events, c.want) << c.name;
    }

    // With an application that refuses events, the outcome cannot be shown, and the refusal goes
    // to stderr.
    Watch refused(std::make_shared<RefusingApp>());
    refused.sign_in();
    Session s{*wow::find(refused.root), refused.launcher->session_marker(), system_clock::now()};
    testing::internal::CaptureStderr();
    commands::post_game(*refused.app, *refused.launcher, s,
                        [](Launcher&, const WowInstall&, system_clock::time_point,
                           const std::string&) { return std::string("Journal sync complete."); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quorvane-launcher: Journal status unavailable: the page is gone\n");
}

// The fixture calls the watch's step directly, so an exception that escaped it would end this
// test. The skipped step leaves the state at running, which is why the stop is still reported once
// memory is back.
TEST(GameWatch, OutOfMemoryInAStepIsReportedAndTheWatchGoesOn) {
    Watch w;
    w.sign_in();
    w.processes->run(w.exe, system_clock::now() - 60s);
    EXPECT_EQ(w.step(), running);
    w.processes->run_out_of_memory(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.step(), none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quorvane-launcher: the game watch skipped a step: std::bad_alloc\n");
    w.processes->run_out_of_memory(false);
    w.processes->quit_all();
    EXPECT_EQ(w.step(), stopped);
    EXPECT_EQ(w.handed.size(), 1u);
}

// An exception from the upload ends like a returned error, with the same event for the page, but
// its text also goes to stderr.
TEST(PostGame, OutOfMemoryInTheSyncIsAFailedSync) {
    Watch w;
    w.sign_in();
    Session s{*wow::find(w.root), w.launcher->session_marker(), system_clock::now() - 60s};
    testing::internal::CaptureStderr();
    commands::post_game(*w.app, *w.launcher, s,
                        [](Launcher&, const WowInstall&, system_clock::time_point,
                           const std::string&) -> std::expected<std::string, std::string> {
                            throw std::bad_alloc();
                        });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quorvane-launcher: the journal sync stopped: std::bad_alloc\n");
    EXPECT_EQ(w.app->events,
              (Events{{"journal-sync", "\"Sync failed. You can share manually.\""}}));
}

TEST(GameWatch, TheThreadRunsByItself) {
    // The real thread with its real pause: a running client is reported at its first step, and
    // its quitting within the next steps. The thread outlives the test, as it outlives set-up.
    Watch w;
    w.processes->run(w.exe, system_clock::now() - 60s);
    commands::watch_game(w.app, w.launcher);
    // Waits for at most 600 pauses of 10 ms, about six seconds, and returns quietly if the events
    // never come; the comparison at the end then fails. The lock is released before each sleep so
    // that the watch thread can add its events.
    auto wait_for = [&](std::size_t count) {
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard g(w.app->lock);
                if (w.app->events.size() >= count)
                    return;
            }
            std::this_thread::sleep_for(10ms);
        }
    };
    wait_for(1);
    // The client may quit only after its start was reported. Otherwise the thread might never see
    // it, and there would be no events at all.
    w.processes->quit_all();
    wait_for(2);
    // The thread is still running, so the list stays locked while it is compared.
    std::lock_guard g(w.app->lock);
    EXPECT_EQ(w.app->events, (Events{running[0], stopped[0]}));
}
