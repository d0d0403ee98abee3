#include "platform/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using quorvane_launcher::platform::data_directory;

TEST(DataDirectory, FollowsTheXdgRules) {
    ::setenv("HOME", "/home/player", 1);
    ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
    EXPECT_EQ(data_directory("com.mossbury.lantern").value(), "/data/xdg/com.mossbury.lantern");
    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(data_directory("com.mossbury.lantern").value(),
              "/home/player/.local/share/com.mossbury.lantern");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(data_directory("id").value(), "/home/player/.local/share/id");
    // Without HOME the account's home folder from the user database is used.
    ::unsetenv("HOME");
    auto from_passwd = data_directory("id");
    if (from_passwd)
        EXPECT_TRUE(from_passwd->string().ends_with("/.local/share/id"));
    else
        EXPECT_EQ(from_passwd.error(), "unknown path");
}
