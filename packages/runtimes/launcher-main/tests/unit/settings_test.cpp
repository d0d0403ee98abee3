/*
 * Checks that settings survive the trip to disk and back, and what happens when either direction
 * fails. Loading yields defaults for a file it cannot accept, whereas saving reports its errors.
 * The launcher tests change settings through a callback and look at both the file and the copy in
 * memory. The last test covers the channel names on their own.
 */
#include "settings.hpp"
#include "state.hpp"

#include "lantern_testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;

// A file is taken whole or not at all: a bad channel also discards a good root. Wrong types,
// repeated keys and text after the end have the same effect.
TEST(SettingsLoad, FileCases) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> root;
        Channel channel;
    };
    const Settings defaults;
    // The array form lists the root and then the channel. Either may be left off from the end, so
    // ["/g"] keeps the default channel, but a third element is refused although a third object
    // member is skipped.
    const Case cases[] = {
        {"only beta", R"({"channel":"beta"})", std::nullopt, Channel::Beta},
        {"null root", R"({"wowRoot":null})", std::nullopt, Channel::Stable},
        {"third member", R"( {"wowRoot":"/g/_forever_","channel":"beta","x":[1,{"y":2}]} )",
         "/g/_forever_", Channel::Beta},
        {"unknown channel loses root", R"({"wowRoot":"/g","channel":"canary"})", std::nullopt,
         Channel::Stable},
        {"capital Beta", R"({"channel":"Beta"})", std::nullopt, Channel::Stable},
        {"duplicate key", R"({"wowRoot":"/a","wowRoot":"/b"})", std::nullopt, Channel::Stable},
        {"trailing junk", R"({"wowRoot":"/a"} x)", std::nullopt, Channel::Stable},
        {"empty file", "", std::nullopt, Channel::Stable},
        {"not json", "wowRoot=/a", std::nullopt, Channel::Stable},
        {"wrong type", R"({"wowRoot":7})", std::nullopt, Channel::Stable},
        {"array form", R"(["/g","local"])", "/g", Channel::Local},
        {"short array", R"(["/g"])", "/g", Channel::Stable},
        {"empty array", R"([])", std::nullopt, Channel::Stable},
        {"array of three", R"(["/g","local",1])", std::nullopt, Channel::Stable},
        {"array null root", R"([null,"beta"])", std::nullopt, Channel::Beta},
        {"top-level string", R"("stable")", std::nullopt, Channel::Stable},
    };
    for (const auto& c : cases) {
        TempDir t;
        write_file(t / "settings.json", c.text);
        Settings s = Settings::load(t.path());
        if (c.root) {
            ASSERT_TRUE(s.wow_root) << c.name;
            EXPECT_EQ(s.wow_root->string(), *c.root) << c.name;
        } else {
            EXPECT_FALSE(s.wow_root) << c.name;
        }
        EXPECT_EQ(s.channel, c.channel) << c.name;
    }
    TempDir none;
    // A missing file is no error and gives the same defaults.
    EXPECT_EQ(Settings::load(none.path()), defaults);
}

// Pins the file byte for byte, including the two-space indent, the escaped quotes and the absence
// of a final newline. Save also creates the data folder, which does not exist yet.
TEST(SettingsSave, ExactBytes) {
    TempDir t;
    Settings s{fs::path("/games/World of Warcraft/_forever_ \"x\""), Channel::Beta};
    ASSERT_TRUE(s.save(t / "data"));
    EXPECT_EQ(read_file(t / "data" / "settings.json"),
              "{\n  \"wowRoot\": \"/games/World of Warcraft/_forever_ \\\"x\\\"\",\n"
              "  \"channel\": \"beta\"\n}");
    Settings empty;
    ASSERT_TRUE(empty.save(t / "data"));
    EXPECT_EQ(read_file(t / "data" / "settings.json"),
              "{\n  \"wowRoot\": null,\n  \"channel\": \"stable\"\n}");
    // An unset root is written as null, and reading that back must give an equal value.
    EXPECT_EQ(Settings::load(t / "data"), empty);
}

// JSON text has to be UTF-8, and the byte 0xff cannot occur in it. The path is refused before any
// file appears, so a failed save leaves nothing behind.
TEST(SettingsSave, NonUtf8PathIsAnError) {
    TempDir t;
    Settings s{fs::path("/games/\xff"), Channel::Stable};
    auto r = s.save(t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_TRUE(r.error().is_other());
    EXPECT_FALSE(fs::exists(t / "settings.json"));
}

// Neither folder level exists at first, so loading falls back to defaults and the first update has
// to create both. The result is loaded afresh to show that it reached the disk.
TEST(LauncherSettings, FirstUpdateCreatesFolderAndFile) {
    TempDir t;
    Launcher l(t / "a" / "b", Settings::load(t / "a" / "b"), platform::system_processes());
    auto s = l.update_settings([](Settings& x) { x.channel = Channel::Beta; });
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->channel, Channel::Beta);
    EXPECT_EQ(Settings::load(t / "a" / "b").channel, Channel::Beta);
}

// The data folder's path is taken by a plain file, so the save must fail. The caller gets the
// error, yet the launcher goes on with the new root for as long as it runs.
TEST(LauncherSettings, FailedSaveKeepsChangeInMemory) {
    TempDir t;
    write_file(t / "file", "not a folder");
    Launcher l(t / "file", Settings{}, platform::system_processes());
    auto s = l.update_settings([](Settings& x) { x.wow_root = "/g/_forever_"; });
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("could not save settings: ")) << s.error();
    EXPECT_EQ(l.settings().wow_root, fs::path("/g/_forever_"));
}

// Names match exactly, including case, and a refusal lists the accepted names in this order.
TEST(ChannelName, ParsesOnlyTheThreeNames) {
    EXPECT_EQ(parse_channel("stable").value(), Channel::Stable);
    EXPECT_EQ(parse_channel("beta").value(), Channel::Beta);
    EXPECT_EQ(parse_channel("local").value(), Channel::Local);
    for (auto bad : {"Beta", "canary", "", "STABLE"}) {
        auto r = parse_channel(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("\"stable\", \"beta\", \"local\""), std::string::npos);
    }
}
