/*
 * Checks how the start time of a running game client is found from the process table and the path
 * of its program file. The result has two layers: the outer one fails when the question could not
 * be answered, the inner one is empty when no client runs. Most cases start real programs from a
 * temporary game folder and query the real table. Where a state cannot be produced on demand, the
 * snapshot is edited before the lookup sees it.
 */
#include "client.hpp"
#include "forwarding_processes.hpp"

#include "lantern_testing/game_folder.hpp"
#include "qv_wow_paths/components.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::game_executable;
using lantern_testing::make_game_folder;
using lantern_testing::RunningProgram;
using lantern_testing::TempDir;
using std::chrono::system_clock;

namespace {

// The real process table, with an edit applied to each snapshot: for what this machine cannot
// produce on demand (no own process, unknown user or start time).
class EditedTable final : public test_support::ForwardingProcesses {
public:
    using Edit = std::function<void(std::vector<platform::ProcessInfo>&)>;
    explicit EditedTable(Edit edit) : edit_(std::move(edit)) {}
    std::expected<std::vector<platform::ProcessInfo>, qv_core::IoError> snapshot() const override {
        auto s = real->snapshot();
        // A failed snapshot passes through unedited. The edit works on the fresh copy of this
        // call, so nothing carries over to the next one.
        if (s)
            edit_(*s);
        return s;
    }

private:
    // The tests' edits capture locals by reference, so a table must not outlive the processes its
    // edit names.
    Edit edit_;
};

// Points into the given snapshot, so it is valid only until that vector changes; null when the
// process is not listed.
platform::ProcessInfo* entry(std::vector<platform::ProcessInfo>& s, pid_t pid) {
    auto it =
        std::find_if(s.begin(), s.end(), [&](auto& p) { return p.pid == std::uint32_t(pid); });
    return it == s.end() ? nullptr : &*it;
}

std::int64_t seconds(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Member order matters: the root is built from the temporary folder and the program path from the
// root. The folder's contents are created last, in the constructor body.
struct Game {
    TempDir t;
    fs::path root = t / "WoW" / "_forever_";
    fs::path exe = game_executable(root);
    Game() { make_game_folder(root); }
};

} // namespace

TEST(ClientStarted, FindsTheRunningClientWithItsWholeSecondStart) {
    Game g;
    const auto& table = *platform::system_processes();
    auto none = client::started(table, g.exe);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);

    // The two clock readings bracket the program's start.
    const auto before = seconds(system_clock::now());
    RunningProgram client(g.exe, {"30"});
    const auto after = seconds(system_clock::now());
    auto first = client::started(table, g.exe);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(*first);
    // The margins absorb rounding between the process table and the system clock: readings of 1000
    // and 1001 accept starts from 998 to 1002.
    EXPECT_GE(seconds(**first), before - 2);
    EXPECT_LE(seconds(**first), after + 1);
    EXPECT_EQ((*first)->time_since_epoch() % std::chrono::seconds(1),
              system_clock::duration::zero());
    auto second = client::started(table, g.exe);
    ASSERT_TRUE(second && *second);
    // Two lookups of the same process must give an identical time, or one client would look like
    // two.
    EXPECT_EQ(**first, **second);

    // Reached through a link and with a trailing separator in the folder: the same client.
    fs::create_directory_symlink(g.root, g.t / "_forever_");
    auto linked = client::started(table, game_executable(g.t / "_forever_"));
    ASSERT_TRUE(linked && *linked);
    EXPECT_EQ(**linked, **first);

    client.stop();
    // A client that has ended is an empty answer, not an error.
    auto gone = client::started(table, g.exe);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST(ClientStarted, OtherInstallationsAndReplacedFilesDoNotMatch) {
    Game g;
    Game other; // the same file name in another folder
    const auto& table = *platform::system_processes();
    RunningProgram elsewhere(other.exe, {"30"});
    // One program shares the file name and the other the contents, so neither of these is enough
    // for a match.
    RunningProgram plain("/bin/sleep", {"30"}); // the program the fixture copied
    auto r = client::started(table, g.exe);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);

    // A client whose program file was replaced after it started runs a deleted file.
    RunningProgram old(g.exe, {"30"});
    // Removing the file first gives the copy a new identity on disk, while the running process
    // keeps the deleted one.
    fs::remove(g.exe);
    fs::copy_file("/bin/sleep", g.exe);
    auto replaced = client::started(table, g.exe);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_FALSE(*replaced);
}

TEST(ClientStarted, AnotherUsersClientIsNotSeen) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    Game g;
    // The other user must be able to reach the program file.
    for (fs::path p = g.exe.parent_path(); p != g.t.path().parent_path(); p = p.parent_path()) {
        // The loop climbs from the program's folder up to and including the temporary folder,
        // since one closed folder on the way would stop the other user.
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    RunningProgram nobody(g.exe, {"30"}, 65534);
    auto r = client::started(*platform::system_processes(), g.exe);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);

    // Only the user tells it apart: as the launcher's own it would be the client.
    EditedTable as_own([&](auto& s) {
        // Confirms that the real table reported the foreign user before the edit hides it;
        // otherwise the match below would prove nothing.
        EXPECT_EQ(entry(s, nobody.pid())->uid, 65534u);
        entry(s, nobody.pid())->uid = ::getuid();
    });
    auto own = client::started(as_own, g.exe);
    ASSERT_TRUE(own);
    EXPECT_TRUE(*own);
}

TEST(ClientStarted, EarliestKnownStartWins) {
    Game g;
    RunningProgram a(g.exe, {"30"});
    RunningProgram b(g.exe, {"30"});
    RunningProgram c(g.exe, {"30"});
    EditedTable table([&](auto& s) {
        entry(s, a.pid())->start_time = 2000;
        entry(s, b.pid())->start_time = 0; // unknown: ignored
        entry(s, c.pid())->start_time = 1000;
    });
    auto r = client::started(table, g.exe);
    ASSERT_TRUE(r && *r);
    // The starts are 2000, unknown and 1000. The answer 1000 is neither the first process launched
    // nor the smallest raw number, which is the 0 that means unknown.
    EXPECT_EQ(seconds(**r), 1000);

    EditedTable only_unknown([&](auto& s) {
        for (auto pid : {a.pid(), b.pid(), c.pid()})
            entry(s, pid)->start_time = 0;
    });
    auto unknown = client::started(only_unknown, g.exe);
    ASSERT_TRUE(unknown);
    // When no start is known the lookup still succeeds, but reports no client.
    EXPECT_FALSE(*unknown);
}

TEST(ClientStarted, Errors) {
    Game g;
    RunningProgram client(g.exe, {"30"});
    const pid_t self = ::getpid();
    struct Case {
        const char* name;
        EditedTable::Edit edit;
    };
    // Without the launcher's own entry and user there is nothing to compare a client's user with,
    // so the lookup fails instead of answering that none runs.
    const Case cases[] = {
        {"own process missing",
         [&](auto& s) { std::erase_if(s, [&](auto& p) { return p.pid == std::uint32_t(self); }); }},
        {"own user unknown", [&](auto& s) { entry(s, self)->uid.reset(); }},
    };
    for (const auto& c : cases) {
        EditedTable table(c.edit);
        auto r = client::started(table, g.exe);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is_other()) << c.name;
        EXPECT_EQ(r.error().text(), "Could not identify launcher user") << c.name;
    }

    fs::remove_all(g.root / "World of Warcraft.app");
    auto missing = client::started(*platform::system_processes(), g.exe);
    ASSERT_FALSE(missing);
    // The client process is still alive here, yet a missing program path is reported as the
    // system's error and not as an empty answer.
    EXPECT_EQ(missing.error().code.value(), ENOENT);
}
