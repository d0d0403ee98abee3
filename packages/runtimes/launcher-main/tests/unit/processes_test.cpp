// The Linux process services against real processes.
#include "platform/processes.hpp"

#include "lantern_testing/game_folder.hpp"
#include "qv_wow_paths/components.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::RunningProgram;
using lantern_testing::TempDir;

TEST(SystemProcesses, SnapshotReportsUserPathAndStartOfAnOddlyNamedProgram) {
    TempDir t;
    // Spaces and parentheses in the name land in /proc/<pid>/stat's command field.
    const fs::path program = t / "a) b (c";
    fs::copy_file("/bin/sleep", program);
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    RunningProgram p(program, {"30"});
    auto table = platform::system_processes()->snapshot();
    ASSERT_TRUE(table) << table.error().text();
    auto it = std::find_if(table->begin(), table->end(),
                           [&](auto& e) { return e.pid == std::uint32_t(p.pid()); });
    ASSERT_NE(it, table->end());
    EXPECT_EQ(it->uid, ::getuid());
    ASSERT_TRUE(it->executable);
    EXPECT_TRUE(qv_wow_paths::same_path(*it->executable, *qv_wow_paths::canonicalize(program)));
    EXPECT_GE(static_cast<std::int64_t>(it->start_time), before - 2);
    EXPECT_LE(static_cast<std::int64_t>(it->start_time), before + 5);

    const auto self = platform::system_processes()->own_pid();
    EXPECT_TRUE(std::any_of(table->begin(), table->end(),
                            [&](auto& e) { return e.pid == self && e.uid == ::getuid(); }));
}

TEST(SystemProcesses, SpawnedChildIsPolledWithoutBlocking) {
    TempDir t;
    const auto& processes = *platform::system_processes();
    auto child = processes.spawn({"/bin/sleep", "30"}, t.path());
    ASSERT_TRUE(child) << child.error().text();
    auto running = (*child)->exited();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    ::kill(static_cast<pid_t>((*child)->pid()), SIGKILL);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        auto e = (*child)->exited();
        ASSERT_TRUE(e) << e.error().text();
        ended = *e;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    auto again = (*child)->exited(); // reaped once; asking again is no error
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);

    // A path is a program, never a command line for a shell.
    auto refused = processes.spawn({"/bin/sleep 30"}, t.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code.value(), ENOENT);
}
