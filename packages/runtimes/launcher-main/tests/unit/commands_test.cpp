/*
 * Sends named commands with JSON argument text through commands::dispatch and checks which body
 * runs, on which pool, and what JSON comes back through the answer callback. The fixture builds a
 * Runtime over a temporary directory and installs recording bodies for the commands that take
 * arguments; a test then replaces the bodies or pools it cares about before its first dispatch.
 * Bodies run on pool threads, so results reach the test thread through promises, atomics or the
 * locked call list. The tests that fill a pool park their bodies on one shared future and have to
 * release it before waiting for the answers. The last two tests use BlockingPool directly, without
 * a Runtime.
 */
#include "commands.hpp"

#include "qv_core/json.hpp"

#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::FakeApp;
using lantern_testing::TempDir;

namespace {

struct Reply {
    // False when dispatch did not accept the name; ok and json then keep their defaults and mean
    // nothing.
    bool handled;
    bool ok = false;
    std::string json;
};

struct CommandChannel : ::testing::Test {
    // Declared before rt so that it is destroyed after the fixture lets go of the runtime, whose
    // Launcher was given this path.
    TempDir dir;
    std::shared_ptr<commands::Runtime> rt = std::make_shared<commands::Runtime>();
    std::vector<std::string> calls; // what the bodies received
    // Guards the pushes from pool threads. The tests read calls without it, which works because
    // they look only after call() has returned the answer, and that answer is made after the body
    // has recorded itself.
    std::mutex calls_lock;

    CommandChannel() {
        rt->app = std::make_shared<FakeApp>();
        rt->pool = std::make_shared<commands::BlockingPool>(8);
        rt->manage(
            std::make_shared<Launcher>(dir.path(), Settings{}, platform::system_processes()));
        rt->bodies.set_channel = [this](platform::App&, Launcher&, Channel c) -> commands::Answer {
            record(fmt::format("set_channel {}", channel_name(c)));
            return "null";
        };
        rt->bodies.share_journal = [this](Launcher&, std::string owner,
                                          std::optional<std::string> character) {
            // The marker keeps an absent character apart from an empty string, which would be
            // recorded as nothing after the owner.
            record(fmt::format("share_journal {} {}", owner, character.value_or("<none>")));
            return commands::Answer("null");
        };
        rt->bodies.update_launcher = [this](platform::App&, Launcher&, Channel c,
                                            std::optional<std::string> install) {
            record(
                fmt::format("update_launcher {} {}", channel_name(c), install.value_or("<none>")));
            return commands::Answer(R"({"state":"current"})");
        };
    }
    void record(std::string s) {
        std::lock_guard g(calls_lock);
        calls.push_back(std::move(s));
    }

    // Turns the asynchronous dispatch into a plain call by blocking on a future that the answer
    // callback fills. The promise is shared with the callback, so an answer that comes after the
    // timeout still has somewhere to go. A second answer to the same command would make set_value
    // throw.
    Reply call(std::string name, std::string args = "{}") {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        bool handled = commands::dispatch(
            rt, {std::move(name), std::move(args), [promise](bool ok, std::string json) {
                     promise->set_value({ok, std::move(json)});
                 }});
        // An unaccepted name is reported at once; waiting on the future here would cost the full
        // five seconds.
        if (!handled)
            return {false};
        // A missing answer becomes a failed reply with text that is not valid JSON, so it cannot
        // be mistaken for a real result and the test does not hang.
        if (future.wait_for(5s) != std::future_status::ready)
            return {true, false, "<no answer>"};
        auto [ok, json] = future.get();
        return {true, ok, json};
    }
};

} // namespace

// Names are neither trimmed nor folded to one case: "Status" and "status " both miss although
// "status" exists.
TEST_F(CommandChannel, NamesMatchExactly) {
    for (const char* name : {"Status", "status ", "STATUS", "", "sign-in", "emit", "plugin:x"}) {
        EXPECT_FALSE(call(name).handled) << name;
    }
    // The message repeats the name as it was given and is plain text, without the JSON quotes that
    // error replies carry.
    EXPECT_EQ(commands::not_found("Status"), "Command Status not found");
}

namespace {

// Which pool the current thread belongs to, set by the pool's thread starter.
thread_local const char* pool_of_thread = "the caller";

// The starter receives the worker's function and runs it on a new thread. The tag is set inside
// that thread, before run(), because the variable is thread-local: set any earlier, it would mark
// the thread that asked for the worker.
std::shared_ptr<commands::BlockingPool> tagged_pool(const char* tag) {
    return std::make_shared<commands::BlockingPool>(8, [tag](std::function<void()> run) {
        std::thread([tag, run = std::move(run)] {
            pool_of_thread = tag;
            run();
        }).detach();
    });
}

} // namespace

TEST_F(CommandChannel, EachNameRunsItsOwnBodyOnItsPool) {
    // Both pools are replaced, so each body can name the one it ran on. A body run directly on the
    // test's thread would record "the caller" instead.
    rt->pool = tagged_pool("blocking");
    rt->async = tagged_pool("async");
    auto ran = [this](std::string name) {
        record(fmt::format("{} on {}", name, pool_of_thread));
        return commands::Answer(qv_core::json::quote(name));
    };
    auto& b = rt->bodies;
    // The bodies capture ran by copy, since they stay in the runtime after this function's locals
    // are gone.
    b.status = [=](Launcher&) { return ran("status"); };
    b.check = [=](Launcher&) { return ran("check"); };
    b.sync = [=](platform::App&, Launcher&) { return ran("sync"); };
    b.play = [=](Launcher&) { return ran("play"); };
    // This body returns a bool instead of an Answer. ran always yields a value, so has_value() is
    // true and the reply must be the JSON text true.
    b.game_running = [=](Launcher&) { return ran("game_running").has_value(); };
    b.choose_wow = [=](platform::App&, Launcher&) { return ran("choose_wow"); };
    b.set_channel = [=](platform::App&, Launcher&, Channel) { return ran("set_channel"); };
    b.sign_in = [=](platform::App&, Launcher&) { return ran("sign_in"); };
    b.sign_out = [=](Launcher&) { return ran("sign_out"); };
    b.journals = [=](Launcher&) { return ran("journals"); };
    b.share_journal = [=](Launcher&, std::string, std::optional<std::string>) {
        return ran("share_journal");
    };
    b.update_launcher = [=](platform::App&, Launcher&, Channel, std::optional<std::string>) {
        return ran("update_launcher");
    };
    struct Case {
        std::string name, args, pool;
    };
    const Case cases[] = {
        {"status", "{}", "blocking"},
        {"check", "{}", "blocking"},
        {"sync", "{}", "blocking"},
        {"play", "{}", "blocking"},
        {"game_running", "{}", "async"},
        {"choose_wow", "{}", "blocking"},
        {"set_channel", R"({"channel":"beta"})", "blocking"},
        {"sign_in", "{}", "blocking"},
        {"sign_out", "{}", "blocking"},
        {"journals", "{}", "blocking"},
        {"share_journal", R"({"owner":"u1"})", "blocking"},
        {"update_launcher", R"({"channel":"stable"})", "async"},
    };
    for (const auto& c : cases) {
        calls.clear();
        Reply r = call(c.name, c.args);
        EXPECT_TRUE(r.handled) << c.name;
        EXPECT_TRUE(r.ok) << c.name << " " << r.json;
        EXPECT_EQ(r.json, c.name == "game_running" ? "true" : qv_core::json::quote(c.name));
        // Comparing the whole list catches a wrong body, a wrong pool and a second run at once.
        // For "status" the only accepted content is one entry, "status on blocking".
        EXPECT_EQ(calls, std::vector<std::string>{c.name + " on " + c.pool});
    }
}

// Arguments are checked before the body starts, so a rejected command must leave no trace in
// calls.
TEST_F(CommandChannel, ArgumentErrors) {
    struct Case {
        const char* name;
        const char* args;
        // The expected text includes its outer quotes, because the error message arrives encoded
        // as a JSON string.
        const char* error; // JSON of the error, or nullptr for success
        const char* call;  // what the body received
    };
    // A required key that is absent and one that is null give different errors, while for the
    // optional character both mean no value. Unknown keys such as "x" are ignored, and channel
    // names match by exact case, so "Beta" is refused.
    const Case cases[] = {
        {"set_channel", R"({"channel":"canary"})",
         R"("invalid args `channel` for command `set_channel`: unknown channel \"canary\", expected one of \"stable\", \"beta\", \"local\"")",
         nullptr},
        {"set_channel", R"({})", R"("command set_channel missing required key channel")", nullptr},
        {"set_channel", R"({"channel":null})",
         R"("invalid args `channel` for command `set_channel`: invalid type: null, expected a channel name")",
         nullptr},
        {"set_channel", R"({"channel":"Beta"})",
         R"("invalid args `channel` for command `set_channel`: unknown channel \"Beta\", expected one of \"stable\", \"beta\", \"local\"")",
         nullptr},
        {"set_channel", R"({"channel":"beta","x":1})", nullptr, "set_channel beta"},
        {"share_journal", R"({"owner":"u1"})", nullptr, "share_journal u1 <none>"},
        {"share_journal", R"({"owner":"u1","character":null})", nullptr, "share_journal u1 <none>"},
        {"share_journal", R"({"owner":"u1","character":"c9"})", nullptr, "share_journal u1 c9"},
        {"share_journal", R"({})", R"("command share_journal missing required key owner")",
         nullptr},
        {"share_journal", R"({"owner":7})",
         R"("invalid args `owner` for command `share_journal`: invalid type: an integer `7`, expected a string")",
         nullptr},
        // The first bad argument stops the reading: "character" is never looked at.
        {"share_journal", R"({"character":5})",
         R"("command share_journal missing required key owner")", nullptr},
        {"share_journal", R"({"owner":"u1","character":false})",
         R"("invalid args `character` for command `share_journal`: invalid type: a boolean `false`, expected a string")",
         nullptr},
        {"update_launcher", R"({"channel":"stable","install":5})",
         R"("invalid args `install` for command `update_launcher`: invalid type: an integer `5`, expected a string")",
         nullptr},
        {"update_launcher", R"({"install":"0.3.0"})",
         R"("command update_launcher missing required key channel")", nullptr},
        {"update_launcher", R"({"channel":"local","install":"0.3.0"})", nullptr,
         "update_launcher local 0.3.0"},
        {"update_launcher", R"({"channel":"beta"})", nullptr, "update_launcher beta <none>"},
        {"set_channel", R"([])",
         R"("invalid args for command `set_channel`: invalid type: an array, expected an object")",
         nullptr},
    };
    for (const auto& c : cases) {
        calls.clear();
        Reply r = call(c.name, c.args);
        ASSERT_TRUE(r.handled) << c.name;
        if (c.error) {
            EXPECT_FALSE(r.ok) << c.name << " " << c.args;
            EXPECT_EQ(r.json, c.error) << c.name << " " << c.args;
            EXPECT_TRUE(calls.empty()) << c.name << " " << c.args << ": body ran";
        } else {
            EXPECT_TRUE(r.ok) << c.name << " " << c.args << " " << r.json;
            // Has to stop the test on failure, as calls[0] below would read past the end of an
            // empty list.
            ASSERT_EQ(calls.size(), 1u) << c.name << " " << c.args;
            EXPECT_EQ(calls[0], c.call);
        }
    }
}

// A successful body's JSON is passed on byte for byte, while an error is plain text that gets
// encoded on the way out. In the play error the inner quotes gain backslashes and the whole gains
// outer quotes, but the accented letter stays as it is and is not turned into an escape.
TEST_F(CommandChannel, AnswersAndMessagesPassUnchanged) {
    rt->bodies.status = [](Launcher&) { return commands::Answer(R"({"version":"0.2.13"})"); };
    rt->bodies.play = [](Launcher&) {
        return commands::Answer(std::unexpected(std::string("could not start \"WoW\": \u00e9")));
    };
    Reply status = call("status");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.json, R"({"version":"0.2.13"})");
    Reply play = call("play");
    EXPECT_FALSE(play.ok);
    EXPECT_EQ(play.json, "\"could not start \\\"WoW\\\": \u00e9\"");

    std::atomic<bool> running{false};
    rt->bodies.game_running = [&](Launcher&) { return running.load(); };
    EXPECT_EQ(call("game_running").json, "false");
    running = true;
    Reply r = call("game_running");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "true");
}

// An exception leaving a thread's function would end the whole process, so it has to be turned
// into a failed answer on the way.
TEST_F(CommandChannel, AThrowingBodyAnswersAndTheLauncherGoesOn) {
    rt->bodies.check = [](Launcher&) -> commands::Answer { throw std::runtime_error("boom"); };
    rt->bodies.journals = [](Launcher&) -> commands::Answer { throw 42; };
    Reply check = call("check");
    EXPECT_FALSE(check.ok);
    // Only the start and the end are compared; the part that identifies the task in between is
    // left open.
    EXPECT_TRUE(check.json.starts_with("\"the launcher stopped a task: task ")) << check.json;
    EXPECT_TRUE(check.json.ends_with(" panicked with message boom\"")) << check.json;
    Reply journals = call("journals");
    EXPECT_TRUE(journals.json.starts_with("\"the launcher stopped a task: task ")) << journals.json;
    // The thrown int carries no text, so the message stops after "panicked", where the
    // runtime_error above adds its "boom".
    EXPECT_TRUE(journals.json.ends_with(" panicked\"")) << journals.json;
    rt->bodies.status = [](Launcher&) { return commands::Answer("1"); };
    EXPECT_TRUE(call("status").ok);
}

TEST_F(CommandChannel, ABlockedBodyHoldsUpNoOtherCommand) {
    // The cap must exceed the twelve blocked bodies plus the status call. With the fixture's pool
    // of 8, status would sit in the queue behind them and call() would time out.
    rt->pool = std::make_shared<commands::BlockingPool>(64);
    std::promise<void> release;
    // A shared future lets every blocked body wait on its own copy, and a single set_value frees
    // them all.
    auto released = release.get_future().share();
    rt->bodies.sign_in = [released](platform::App&, Launcher&) {
        released.wait();
        return commands::Answer("null");
    };
    rt->bodies.status = [](Launcher&) { return commands::Answer("\"ok\""); };
    auto done = std::make_shared<std::promise<std::string>>();
    auto signed_in = done->get_future();
    for (int i = 0; i < 12; ++i) { // more blocked bodies than a fixed small pool would have
        ASSERT_TRUE(commands::dispatch(rt, {"sign_in", "{}", [done, i](bool, std::string json) {
                                                // All twelve callbacks share one promise, which
                                                // accepts a value only once, so just the first
                                                // command reports.
                                                if (i == 0)
                                                    done->set_value(json);
                                            }}));
    }
    // Has to come before the release: the point is that status answers while the sign_in bodies
    // are still held.
    EXPECT_EQ(call("status").json, "\"ok\"");
    release.set_value();
    ASSERT_EQ(signed_in.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(signed_in.get(), "null");
}

TEST_F(CommandChannel, GameRunningAnswersWhileTheBlockingPoolIsFull) {
    rt->pool = std::make_shared<commands::BlockingPool>(2);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    rt->bodies.sign_in = [&started, released](platform::App&, Launcher&) {
        started.fetch_add(1);
        released.wait();
        return commands::Answer("null");
    };
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i) // two hold the pool's threads, two wait in its queue
        ASSERT_TRUE(commands::dispatch(
            rt, {"sign_in", "{}", [finished](bool, std::string) { finished->fetch_add(1); }}));
    // Waits until both threads are really occupied. Without this, the next calls could be answered
    // before the pool was full and would prove nothing.
    while (started.load() < 2)
        std::this_thread::sleep_for(1ms);
    Reply running = call("game_running");
    EXPECT_TRUE(running.ok);
    // Neither the fixture nor this test replaces the game_running body, so this is the answer of
    // the one the Runtime starts with.
    EXPECT_EQ(running.json, "false");
    EXPECT_EQ(call("update_launcher", R"({"channel":"stable"})").json, R"({"state":"current"})");
    // Shows that both answers above came while all four sign_in commands were still open.
    EXPECT_EQ(finished->load(), 0);
    release.set_value();
    // The two queued bodies start only once the first two return, and then pass straight through
    // because the future is already set. The loop is bounded, so a lost answer fails the check
    // below instead of hanging.
    for (int i = 0; i < 5000 && finished->load() < 4; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished->load(), 4);
}

TEST_F(CommandChannel, EveryCommandStartsAtOnceBelowTheCap) {
    // One worker left idle by an earlier command: a burst of commands must not all be handed to
    // it, each one gets a thread while the cap allows.
    rt->pool = std::make_shared<commands::BlockingPool>(64);
    rt->bodies.status = [](Launcher&) { return commands::Answer("\"ok\""); };
    ASSERT_EQ(call("status").json, "\"ok\"");
    // The answer can reach the test before the worker has gone back to waiting for work; the pause
    // gives it time to become idle.
    std::this_thread::sleep_for(50ms);

    // The count equals the number of sign_in commands sent below. A latch must not be counted
    // below zero, so the two numbers have to change together.
    std::latch started(8);
    std::promise<void> release;
    auto released = release.get_future().share();
    rt->bodies.sign_in = [&started, released](platform::App&, Launcher&) {
        started.count_down();
        released.wait();
        return commands::Answer("null");
    };
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(commands::dispatch(
            rt, {"sign_in", "{}", [finished](bool, std::string) { finished->fetch_add(1); }}));
    // A latch has no wait with a time limit, so it is polled until a deadline.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!started.try_wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(started.try_wait()) << "not every blocked body started";
    EXPECT_EQ(call("status").json, "\"ok\""); // while all eight are still blocked
    EXPECT_EQ(finished->load(), 0);
    release.set_value();
    for (int i = 0; i < 5000 && finished->load() < 8; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished->load(), 8);
}

// The starter's exception must not escape dispatch. The command still counts as handled and its
// failure comes through the callback like any other.
TEST_F(CommandChannel, AThreadThatCannotStartFailsOnlyItsCommand) {
    std::atomic<bool> refuse{true};
    rt->pool = std::make_shared<commands::BlockingPool>(8, [&refuse](std::function<void()> run) {
        if (refuse.load())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread creation failed");
        std::thread(std::move(run)).detach();
    });
    rt->bodies.status = [](Launcher&) { return commands::Answer("\"ok\""); };
    Reply refused = call("status");
    EXPECT_TRUE(refused.handled);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.json.starts_with("\"the launcher stopped a task: task ")) << refused.json;
    // The ending is "was cancelled" and not "panicked", since the body never ran.
    EXPECT_TRUE(refused.json.ends_with(" was cancelled\"")) << refused.json;
    refuse = false;
    // Uses the same pool again: a refused start must leave it able to start a thread for the next
    // command.
    Reply later = call("status");
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(later.json, "\"ok\"");
}

// commands::blocking hands the body's result straight back to the calling thread. It returns only
// when the body is done, which is why ran_on can be written by reference and read afterwards
// without a lock.
TEST(BlockingPool, BlockingRunsOnThePoolAndWaits) {
    commands::BlockingPool pool(1);
    std::thread::id ran_on;
    auto ok = commands::blocking(pool, [&]() -> commands::Answer {
        ran_on = std::this_thread::get_id();
        return "\"done\"";
    });
    EXPECT_EQ(ok, commands::Answer("\"done\""));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    auto thrown = commands::blocking(
        pool, []() -> commands::Answer { throw std::runtime_error("keychain gone"); });
    // Stops here if a value came back, because error() may only be read when there is none.
    ASSERT_FALSE(thrown);
    // The text has no leading quote, unlike the replies from dispatch: at this level the error is
    // not yet JSON.
    EXPECT_TRUE(thrown.error().starts_with("the launcher stopped a task: task ")) << thrown.error();
    EXPECT_TRUE(thrown.error().ends_with(" panicked with message keychain gone"));
}

TEST(BlockingPool, RunsEverythingBeforeItEnds) {
    std::atomic<int> ran{0};
    {
        // The inner scope destroys the pool before the count is read. With three threads for 200
        // jobs most are likely still queued at that point, so the destructor has to run the queue
        // to its end and not drop it.
        commands::BlockingPool pool(3);
        for (int i = 0; i < 200; ++i)
            pool.submit([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 200);
}
