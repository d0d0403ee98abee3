// The Linux process services against real processes.
#include "platform/processes.hpp"

#include "lantern_testing/game_folder.hpp"
#include "qv_wow_paths/components.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::RunningProgram;
using lantern_testing::TempDir;

// The program name contains ") ", which would end the command field early for a parser that stops
// at the first closing parenthesis and would shift the fields after it.
TEST(SystemProcesses, SnapshotReportsUserPathAndStartOfAnOddlyNamedProgram) {
    TempDir t;
    // Spaces and parentheses in the name land in /proc/<pid>/stat's command field.
    const fs::path program = t / "a) b (c";
    // A private copy of sleep gives the process an executable path that no other process shares.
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
    // The start time is in whole seconds and the clock was read before the launch, so some slack
    // is needed on both sides. With before at 1000, values from 998 to 1005 pass.
    EXPECT_GE(static_cast<std::int64_t>(it->start_time), before - 2);
    EXPECT_LE(static_cast<std::int64_t>(it->start_time), before + 5);

    const auto self = platform::system_processes()->own_pid();
    EXPECT_TRUE(std::any_of(table->begin(), table->end(),
                            [&](auto& e) { return e.pid == self && e.uid == ::getuid(); }));
}

// Sleeping for 30 seconds keeps the child alive for the first poll, which must answer false at
// once instead of waiting for the end.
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
    // The kill takes effect a little later, so the state is polled up to 500 times with 10 ms
    // between, about five seconds, before the test gives up.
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
    // The whole string, space included, is looked up as one file name, so the start fails with "no
    // such file".
    EXPECT_EQ(refused.error().code.value(), ENOENT);
}

TEST(SystemProcesses, ChildGetsOnlyTheStandardStreams) {
    TempDir t;
    const fs::path out = t / "fds";
    int stray = ::open("/dev/null", O_RDONLY); // no close-on-exec
    ASSERT_GE(stray, 0);
    // The copy gets a fixed number that the shell script can name. Descriptors made by dup2 do not
    // carry close-on-exec, so a plain exec would hand it on.
    ASSERT_EQ(::dup2(stray, 57), 57);
    // The shell looks at its own descriptors through $$ and prints the numbers that are open. Both
    // stray descriptors are closed only after the spawn, so they are open while the child is made.
    auto child = platform::system_processes()->spawn(
        {"/bin/sh", "-c",
         "for n in 0 1 2 57; do [ -e /proc/$$/fd/$n ] && echo $n; done > '" + out.string() + "'"},
        t.path());
    ::close(57);
    ::close(stray);
    ASSERT_TRUE(child) << child.error().text();
    // The output file is complete only once the shell has ended, so wait for that before reading
    // it.
    for (int i = 0; i < 500; ++i) {
        auto e = (*child)->exited();
        ASSERT_TRUE(e);
        if (*e)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 0 to 2 are whatever the test runner gave; 57 must not reach the child.
    EXPECT_EQ(lantern_testing::read_file(out).find("57"), std::string::npos);
}
