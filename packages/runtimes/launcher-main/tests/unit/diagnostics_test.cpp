/*
 * Captures standard error and checks the exact bytes that diagnose writes, first from one thread
 * and then from eight at once. Each message must come out as one line with the launcher's prefix,
 * whatever breaks its text holds. Captured output is read back only after the writers are done.
 */
#include "diagnostics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using quorvane_launcher::diagnose;

TEST(Diagnostics, OneLineWithTheLaunchersPrefix) {
    struct Case {
        std::string text;
        std::string line;
    } cases[] = {
        {"could not store install history: disk full",
         "quorvane-launcher: could not store install history: disk full\n"},
        // A wrapped error that carries line breaks of its own stays one line.
        {"ID token refused: first\nsecond\r\nthird", "quorvane-launcher: ID token refused: first "
                                                     "second  third\n"},
        {"", "quorvane-launcher: \n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        diagnose("{}", c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    testing::internal::CaptureStderr();
    diagnose("kept {}: it carries no {} marker", "/opt/x", ".lantern-program-folder");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quorvane-launcher: kept /opt/x: it carries no .lantern-program-folder marker\n");
}

// Workers, the watch and the main loop write at the same time: no line is ever cut by another.
TEST(Diagnostics, LinesOfSeveralThreadsStayWhole) {
    constexpr int threads = 8, lines = 200;
    testing::internal::CaptureStderr();
    {
        // Leaving this block joins the writers, since a jthread joins in its destructor. Without
        // that, the capture could be read while lines are still being written.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < lines; ++i)
                    diagnose("thread {} line {} {}", t, i, std::string(300, 'x'));
            });
    }
    std::istringstream out(testing::internal::GetCapturedStderr());
    std::set<std::string> seen;
    for (std::string line; std::getline(out, line);)
        seen.insert(line);
    // 8 threads of 200 lines make 1600 distinct lines. A cut line would add fragments that the
    // lookups below do not know, and a lost one would lower the count.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < lines; ++i)
            EXPECT_TRUE(seen.contains(fmt::format("quorvane-launcher: thread {} line {} {}", t, i,
                                                  std::string(300, 'x'))))
                << t << " " << i;
}
