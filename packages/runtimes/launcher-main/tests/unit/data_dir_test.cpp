#include "platform/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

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
    // Without HOME (or with a relative one) the account's home folder from the user database
    // is used; with none there either, the folder is unknown.
    const passwd* account = ::getpwuid(::getuid());
    const bool known = account && account->pw_dir && account->pw_dir[0] == '/';
    const std::string from_database = known ? std::string(account->pw_dir) : std::string();
    for (const char* home : {static_cast<const char*>(nullptr), "relative/home", ""}) {
        if (home)
            ::setenv("HOME", home, 1);
        else
            ::unsetenv("HOME");
        auto got = data_directory("id");
        if (known) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, std::filesystem::path(from_database) / ".local/share/id");
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error(), "unknown path");
        }
    }
}
