#include "bodies.hpp"
#include "client.hpp"
#include "forwarding_processes.hpp"
#include "state.hpp"

#include "lantern_testing/game_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::game_executable;
using lantern_testing::make_game_folder;
using lantern_testing::RunningProgram;
using lantern_testing::TempDir;
using std::chrono::system_clock;

namespace {

// A launched child that is stopped when the launcher lets go of it before it was reaped (while it
// is unreaped its pid cannot have been reused).
class StoppedOnRelease final : public platform::Child {
public:
    explicit StoppedOnRelease(std::unique_ptr<platform::Child> inner) : inner_(std::move(inner)) {}
    ~StoppedOnRelease() override {
        if (!reaped_)
            ::kill(static_cast<pid_t>(inner_->pid()), SIGKILL);
    }
    std::uint32_t pid() const override { return inner_->pid(); }
    std::expected<bool, qv_core::IoError> exited() override {
        auto r = inner_->exited();
        if (r && *r)
            reaped_ = true;
        return r;
    }

private:
    std::unique_ptr<platform::Child> inner_;
    bool reaped_ = false;
};

// The real process table and spawn; only the game's launch is stood in for, since this machine
// has no game client and no macOS "open -W".
class LaunchDouble final : public test_support::ForwardingProcesses {
public:
    enum class Mode {
        Client, // the client itself, running until stopped (as on Linux)
        Tool,   // a separate launch tool that stays while no client is visible (as on macOS)
        Fail,   // the launch cannot be started
    };
    LaunchDouble(Mode mode, fs::path tool) : mode(mode), tool_(std::move(tool)) {}

    std::expected<std::unique_ptr<platform::Child>, qv_core::IoError>
    launch_game(const fs::path&, const fs::path& executable, const fs::path& wd) const override {
        ++launches;
        if (mode == Mode::Fail)
            return std::unexpected(qv_core::IoError::from_errno(EACCES));
        auto child =
            real->spawn({mode == Mode::Client ? executable.string() : tool_.string(), "30"}, wd);
        if (!child)
            return child;
        launched.push_back((*child)->pid());
        return std::make_unique<StoppedOnRelease>(std::move(*child));
    }

    Mode mode;
    mutable int launches = 0;
    mutable std::vector<std::uint32_t> launched;

private:
    fs::path tool_;
};

struct Fixture {
    TempDir t;
    fs::path root = t / "WoW" / "_forever_";
    fs::path exe = game_executable(root);
    fs::path tool = t / "open";
    std::shared_ptr<LaunchDouble> processes;
    Launcher launcher;
    WowInstall install;

    explicit Fixture(LaunchDouble::Mode mode, bool saved = true)
        : processes(std::make_shared<LaunchDouble>(mode, tool)),
          launcher(t / "data",
                   Settings{saved ? std::optional(root) : std::nullopt, Channel::Stable},
                   processes) {
        make_game_folder(root);
        fs::copy_file("/bin/sleep", tool);
        install = *wow::find(root);
    }

    // Only while the launcher still holds the unreaped child.
    void kill_launched() {
        for (auto pid : processes->launched)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Polls until a session ends (the kernel may take a moment to finish a killed process).
    std::optional<Session> poll_until_ended() {
        for (int i = 0; i < 500; ++i) {
            auto r = launcher.poll_game();
            EXPECT_TRUE(r) << r.error().text();
            if (r && *r)
                return std::move(*r);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
};

} // namespace

TEST(GameSession, LaunchOpensTheSessionAndItsEndIsReturnedOnce) {
    Fixture f(LaunchDouble::Mode::Client);
    EXPECT_FALSE(f.launcher.game_running());
    const auto before = system_clock::now();
    ASSERT_TRUE(f.launcher.start_game(f.install));
    const auto after = system_clock::now();
    EXPECT_TRUE(f.launcher.game_running());
    EXPECT_EQ(f.processes->launches, 1);

    // Play again while the session is open: nothing more is started.
    ASSERT_TRUE(f.launcher.start_game(f.install));
    EXPECT_EQ(f.processes->launches, 1);

    auto still = f.launcher.poll_game();
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_FALSE(*still);
    EXPECT_TRUE(f.launcher.game_running());

    f.kill_launched();
    auto ended = f.poll_until_ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->install == f.install);
    EXPECT_FALSE(ended->marker); // began signed out
    EXPECT_GE(ended->started, before);
    EXPECT_LE(ended->started, after);
    EXPECT_FALSE(f.launcher.game_running());

    auto after_end = f.launcher.poll_game();
    ASSERT_TRUE(after_end);
    EXPECT_FALSE(*after_end);
}

TEST(GameSession, LaunchToolKeepsTheSessionOpenWithoutAVisibleClient) {
    Fixture f(LaunchDouble::Mode::Tool);
    const auto before = system_clock::now();
    ASSERT_TRUE(f.launcher.start_game(f.install));
    auto visible = client::started(f.launcher.processes(), f.exe);
    ASSERT_TRUE(visible);
    EXPECT_FALSE(*visible);
    for (int i = 0; i < 3; ++i) {
        auto r = f.launcher.poll_game();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(*r);
    }
    EXPECT_TRUE(f.launcher.game_running());

    // The tool ends while a client runs: the session goes on until the client is gone too.
    RunningProgram client(f.exe, {"30"});
    f.kill_launched();
    for (int i = 0; i < 20; ++i) {
        auto r = f.launcher.poll_game();
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_FALSE(*r);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.stop();
    auto ended = f.poll_until_ended();
    ASSERT_TRUE(ended);
    EXPECT_GE(ended->started, before); // the launch time, not the client's
}

TEST(GameSession, RunningClientIsAdoptedInsteadOfLaunched) {
    Fixture f(LaunchDouble::Mode::Client, /*saved=*/false);
    RunningProgram client(f.exe, {"30"});
    auto own_start = client::started(f.launcher.processes(), f.exe);
    ASSERT_TRUE(own_start && *own_start);

    ASSERT_TRUE(f.launcher.start_game(f.install));
    EXPECT_EQ(f.processes->launches, 0);
    EXPECT_TRUE(f.launcher.game_running());

    client.stop();
    auto ended = f.poll_until_ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->started, **own_start);
}

TEST(GameSession, FailedLaunchOpensNothingAndPollingAdoptsLater) {
    Fixture f(LaunchDouble::Mode::Fail);
    auto r = f.launcher.start_game(f.install);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.value(), EACCES);
    EXPECT_FALSE(f.launcher.game_running());

    auto idle = f.launcher.poll_game();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    EXPECT_FALSE(f.launcher.game_running());

    RunningProgram client(f.exe, {"30"});
    auto adopted = f.launcher.poll_game();
    ASSERT_TRUE(adopted) << adopted.error().text();
    EXPECT_FALSE(*adopted);
    EXPECT_TRUE(f.launcher.game_running());
    client.stop();
    EXPECT_TRUE(f.poll_until_ended());
}

TEST(GameSession, PlayReportsAFailedStart) {
    Fixture f(LaunchDouble::Mode::Fail);
    EXPECT_EQ(commands::body::play(f.launcher),
              commands::Answer(std::unexpected(std::string(
                  "could not start World of Warcraft: Permission denied (os error 13)"))));
    EXPECT_EQ(f.processes->launches, 1);
    EXPECT_FALSE(f.launcher.game_running());
}

TEST(GameSession, PollingAdoptsOnlyClientsOfTheSavedFolder) {
    {
        Fixture f(LaunchDouble::Mode::Client);
        Fixture other(LaunchDouble::Mode::Client);
        RunningProgram elsewhere(other.exe, {"30"});
        auto r = f.launcher.poll_game();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(f.launcher.game_running());
    }
    {
        // No saved folder: polling never opens a session, start_game still can.
        Fixture f(LaunchDouble::Mode::Client, /*saved=*/false);
        RunningProgram client(f.exe, {"30"});
        auto r = f.launcher.poll_game();
        ASSERT_TRUE(r);
        EXPECT_FALSE(f.launcher.game_running());
        ASSERT_TRUE(f.launcher.start_game(f.install));
        EXPECT_TRUE(f.launcher.game_running());
        EXPECT_EQ(f.processes->launches, 0);
    }
    {
        // A saved folder that is no game folder: nothing to adopt, and no error.
        Fixture f(LaunchDouble::Mode::Client);
        RunningProgram client(f.exe, {"30"});
        fs::remove(f.root / ".flavor.info");
        auto r = f.launcher.poll_game();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(f.launcher.game_running());
    }
}

TEST(GameSession, ErrorsOfTheScanAreReturnedAndChangeNothing) {
    Fixture f(LaunchDouble::Mode::Client, /*saved=*/false);
    RunningProgram client(f.exe, {"30"});
    ASSERT_TRUE(f.launcher.start_game(f.install));
    // The game's files vanish while its client runs: the scan cannot resolve the executable.
    fs::rename(f.root, f.t / "moved");
    auto r = f.launcher.poll_game();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.value(), ENOENT);
    EXPECT_TRUE(f.launcher.game_running());
    fs::rename(f.t / "moved", f.root);
    client.stop();
    EXPECT_TRUE(f.poll_until_ended());
}

TEST(GameSession, ConcurrentPlaysStartTheGameOnce) {
    Fixture f(LaunchDouble::Mode::Client);
    std::vector<std::thread> plays;
    std::atomic<int> failed = 0;
    for (int i = 0; i < 8; ++i) {
        plays.emplace_back([&] {
            if (!f.launcher.start_game(f.install))
                ++failed;
            (void)f.launcher.poll_game();
        });
    }
    for (auto& t : plays)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(f.processes->launches, 1);
    EXPECT_TRUE(f.launcher.game_running());
    f.kill_launched();
    EXPECT_TRUE(f.poll_until_ended());
}
