/*
 * Checks how a path on disk is recognised as a game install, how the install is written as JSON
 * and how its client is started. Most tests build a complete game folder in a temporary directory,
 * then ask `wow::find` about it before or after a change. `wow::detect` is tested on top of that
 * search, and `wow::forever` on texts alone. The launch tests take an install from `wow::find` and
 * start a real process with it.
 */
#include "wow.hpp"

#include "lantern_testing/game_folder.hpp"
#include "qv_wow_paths/components.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::make_game_folder;
using lantern_testing::TempDir;
using lantern_testing::write_file;

namespace {

// t/Games/World of Warcraft/_forever_, a complete game folder.
struct Fixture {
    // The order matters: `holder` is built from `t` and `root` from `holder`, and the constructor
    // fills `root` once all three exist.
    TempDir t;
    fs::path holder = t / "Games" / "World of Warcraft";
    fs::path root = holder / "_forever_";
    Fixture() { make_game_folder(root); }
};

} // namespace

TEST(WowFind, TheThreeFormsGiveTheSameInstall) {
    Fixture f;
    const fs::path inputs[] = {
        f.root,
        f.holder,
        f.root / "World of Warcraft.app",
        f.root / "WORLD OF WARCRAFT.APP", // the name in any ASCII case, whether or not it exists
        f.holder / "World of Warcraft.app",
    };
    for (const auto& in : inputs) {
        auto got = wow::find(in);
        ASSERT_TRUE(got) << in;
        EXPECT_EQ(got->branch, "forever");
        // Compares the raw text. Comparing the paths themselves goes component by component and
        // would hide a difference such as a doubled slash.
        EXPECT_EQ(got->root.native(), f.root.native()) << in;
        EXPECT_EQ(got->addons_dir.native(), (f.root / "Interface" / "AddOns").native());
        EXPECT_EQ(got->executable.native(), lantern_testing::game_executable(f.root).native());
    }
    // Not normalised, but the same folder.
    auto doubled = wow::find(f.holder.string() + "//");
    ASSERT_TRUE(doubled);
    // The given spelling is kept: a folder ending in "//" gives a root with "//_forever_" in the
    // middle. The two installs still compare equal, as repeated separators add no component.
    EXPECT_EQ(doubled->root.native(), f.holder.string() + "//_forever_");
    EXPECT_TRUE(*doubled == *wow::find(f.root));
}

TEST(WowFind, RootKeepsItsSpellingAndTrailingSeparator) {
    TempDir t;
    make_game_folder(t / "WoW" / "_FOREVER_");
    auto caps = wow::find(t / "WoW" / "_FOREVER_");
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->root.native(), (t / "WoW" / "_FOREVER_").native());
    // A holding folder is always joined with the lower-case name, which this file system tells
    // apart from the capitals.
    EXPECT_FALSE(wow::find(t / "WoW"));

    const std::string slashed = (t / "WoW" / "_FOREVER_").string() + "/";
    auto trailing = wow::find(slashed);
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->root.native(), slashed);
    // Joining adds no second slash where the root already ends in one.
    EXPECT_EQ(trailing->addons_dir.native(), slashed + "Interface/AddOns");
    // A plain path comparison would not be enough here, since `std::filesystem` gives "a/" an
    // extra empty last component that "a" lacks. Install equality has to overlook that.
    EXPECT_TRUE(*trailing == *caps); // equal component by component
}

TEST(WowFind, PathsWithoutAUsableLastComponent) {
    Fixture f;
    // The path ending in ".." is refused although the file system would resolve it to the game
    // folder itself. The last entry is one level too high: "Games" holds the holding folder and
    // has no "_forever_" of its own.
    const fs::path inputs[] = {
        "Games/World of Warcraft/_forever_",
        "/",
        f.root / "Interface" / "..",
        "/World of Warcraft.app",
        f.root / "World of Warcraft.app " / "", // not the bundle's name: joined with "_forever_"
        f.t / "Games",
    };
    for (const auto& in : inputs)
        EXPECT_FALSE(wow::find(in)) << in;
}

// Each case spoils one thing in a complete folder. The folder is looked up before the change as
// well, so a refusal afterwards can only come from that change.
TEST(WowFind, EachMissingOrWrongEntryIsRefused) {
    using Change = std::function<void(const fs::path& root, const fs::path& outside)>;
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"no executable", [](auto& r, auto&) { fs::remove(lantern_testing::game_executable(r)); }},
        {"executable is a folder",
         [](auto& r, auto&) {
             // The file has to go first, because a directory cannot be created over an existing
             // file.
             fs::remove(lantern_testing::game_executable(r));
             fs::create_directory(lantern_testing::game_executable(r));
         }},
        {"no AddOns", [](auto& r, auto&) { fs::remove(r / "Interface" / "AddOns"); }},
        {"AddOns is a file",
         [](auto& r, auto&) {
             // `fs::remove` deletes only an empty directory, so this relies on the game folder
             // being made with nothing in AddOns.
             fs::remove(r / "Interface" / "AddOns");
             write_file(r / "Interface" / "AddOns", "");
         }},
        {"no flavour file", [](auto& r, auto&) { fs::remove(r / ".flavor.info"); }},
        {"flavour file is a folder",
         [](auto& r, auto&) {
             fs::remove(r / ".flavor.info");
             fs::create_directory(r / ".flavor.info");
         }},
        {"no Info.plist",
         [](auto& r, auto&) {
             fs::remove(r / "World of Warcraft.app" / "Contents" / "Info.plist");
         }},
        {"flavour of 4097 bytes",
         [](auto& r, auto&) {
             std::string text(lantern_testing::forever_flavor);
             // Padded with newlines up to exactly 4097 bytes. Blank lines at the end are allowed,
             // so the size alone is what gets this text refused; 4096 bytes pass in a later test.
             write_file(r / ".flavor.info", text + std::string(4097 - text.size(), '\n'));
         }},
        {"flavour not UTF-8",
         [](auto& r, auto&) {
             write_file(r / ".flavor.info", "Product Flavor!STRING:0\nwowf\n\xff\n");
         }},
        {"flavour of another product",
         [](auto& r, auto&) { write_file(r / ".flavor.info", "Product Flavor!STRING:0\nwow\n"); }},
        {"flavour with a third line",
         [](auto& r, auto&) {
             // The blank line in between does not end the check: text on any later line still
             // spoils the file.
             write_file(r / ".flavor.info", "Product Flavor!STRING:0\nwowf\n\n  x\n");
         }},
        {"AddOns links out of the root",
         [](auto& r, auto& out) {
             fs::remove(r / "Interface" / "AddOns");
             fs::create_directory_symlink(out / "AddOns", r / "Interface" / "AddOns");
         }},
        {"Interface links out of the root",
         [](auto& r, auto& out) {
             // Interface contains AddOns, so it takes `remove_all`; a plain `remove` fails on a
             // directory that is not empty.
             fs::remove_all(r / "Interface");
             fs::create_directory_symlink(out, r / "Interface");
         }},
        {"bundle links out of the root",
         [](auto& r, auto& out) {
             // The bundle is moved and not emptied, so everything in it can still be reached
             // through the link. Only the place it leads to is wrong.
             fs::rename(r / "World of Warcraft.app", out / "World of Warcraft.app");
             fs::create_directory_symlink(out / "World of Warcraft.app",
                                          r / "World of Warcraft.app");
         }},
        {"Info.plist links out of the root",
         [](auto& r, auto& out) {
             auto plist = r / "World of Warcraft.app" / "Contents" / "Info.plist";
             fs::rename(plist, out / "Info.plist");
             fs::create_symlink(out / "Info.plist", plist);
         }},
        {"flavour links out of the root",
         [](auto& r, auto& out) {
             fs::rename(r / ".flavor.info", out / ".flavor.info");
             fs::create_symlink(out / ".flavor.info", r / ".flavor.info");
         }},
        {"executable links to another copy inside the root",
         [](auto& r, auto&) {
             // The link's target stays inside the root and is the real file, and the install is
             // refused all the same. For the executable, staying within the root is not enough.
             auto exe = lantern_testing::game_executable(r);
             fs::rename(exe, r / "client");
             fs::create_symlink(r / "client", exe);
         }},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, since the changes are not undone.
        Fixture f;
        const fs::path outside = f.t / "outside";
        // Gives the links for AddOns and Interface a real folder to lead to; with a dangling link
        // the case would only repeat "no AddOns".
        fs::create_directories(outside / "AddOns");
        ASSERT_TRUE(wow::find(f.root)) << c.name;
        c.change(f.root, outside);
        EXPECT_FALSE(wow::find(f.root)) << c.name;
    }
}

TEST(WowFind, LinksLeadingToTheGameFolderAndTheFlavourLimit) {
    Fixture f;
    // The game folder itself may be reached through a link; root keeps the link's path.
    fs::create_directory_symlink(f.root, f.t / "linked");
    // Not named "_forever_", so it is taken as the folder that holds one.
    EXPECT_FALSE(wow::find(f.t / "linked"));
    // Here the link itself bears the expected name, so it is taken as the game folder. The root
    // keeps the link's path and not the path it resolves to.
    fs::create_directory(f.t / "via");
    fs::create_directory_symlink(f.root, f.t / "via" / "_forever_");
    auto via = wow::find(f.t / "via" / "_forever_");
    ASSERT_TRUE(via);
    EXPECT_EQ(via->root.native(), (f.t / "via" / "_forever_").native());
    fs::create_directory_symlink(f.holder, f.t / "holder-link");
    auto holder = wow::find(f.t / "holder-link");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->root.native(), (f.t / "holder-link" / "_forever_").native());

    std::string text = "\xEF\xBB\xBFProduct Flavor!STRING:0\r\nwowf\r\n";
    // The text takes 34 bytes: 3 for the BOM, 23 for the first line, 4 for the second and 2 for
    // each CRLF. The 4062 spaces that follow make a blank third line and bring the file to exactly
    // the limit.
    write_file(f.root / ".flavor.info", text + std::string(4096 - text.size(), ' '));
    EXPECT_TRUE(wow::find(f.root)) << "4096 bytes with a BOM and CRLF pass";
}

TEST(WowForever, FlavourTexts) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Both lines are trimmed and must then match exactly, including case; whatever follows them
    // must be blank. A blank line before the first is not skipped. The last text ends in 0xE0, the
    // start of a three-byte sequence that is cut short, so it is not valid UTF-8.
    const Case cases[] = {
        {"Product Flavor!STRING:0\nwowf", true},
        {"Product Flavor!STRING:0\nwowf\n", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBFProduct Flavor!STRING:0\nwowf\n", true},
        {"Product Flavor!STRING:0\r\nwowf\r\n", true},
        {" \tProduct Flavor!STRING:0  \n\twowf \n", true},
        {"\xC2\xA0Product Flavor!STRING:0\xE2\x80\x83\nwowf\xE3\x80\x80\n", true}, // Unicode spaces
        {"Product Flavor!STRING:0\nwowf\n\n \t\n\r\n\xC2\xA0\n", true},
        {"", false},
        {"Product Flavor!STRING:0\n", false},
        {"\nProduct Flavor!STRING:0\nwowf\n", false},
        {"Product Flavor!STRING:0\nWOWF\n", false},
        {"Product Flavor!STRING:1\nwowf\n", false},
        {"Product Flavor!STRING:0\nwowf\nx\n", false},
        {"Product Flavor!STRING:0\n\xEF\xBB\xBFwowf\n", false}, // a BOM counts only at the start
        {"Product Flavor!STRING:0\nwo\xC2\xA0wf\n", false},     // nor a space inside a line
        {"Product Flavor!STRING:0\rwowf\r", false},             // a lone CR ends no line
        {"Product Flavor!STRING:0\nwowf\n\xE0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wow::forever(c.text), c.ok) << c.text;
}

TEST(WowDetect, ConfiguredFolderWinsAndDefaultsAreTriedInOrder) {
    Fixture a;
    TempDir t;
    make_game_folder(t / "B" / "_forever_");
    make_game_folder(t / "C" / "_forever_");
    int calls = 0;
    // Counts its calls to show that the default folders are asked for only when the configured one
    // does not lead to an install.
    auto roots = [&] {
        ++calls;
        return std::vector<fs::path>{"relative/WoW", t / "nothing", t / "B", t / "C"};
    };

    auto configured = wow::detect(a.root, roots);
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->root.native(), a.root.native());
    EXPECT_EQ(calls, 0);

    // A configured folder that is not an install counts as unset. Of the defaults, the relative
    // path and the missing folder are passed over, and B wins because it comes before C.
    auto fallback = wow::detect(t / "nothing", roots);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->root.native(), (t / "B" / "_forever_").native());
    EXPECT_EQ(calls, 1);

    auto unset = wow::detect(std::nullopt, roots);
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->root.native(), (t / "B" / "_forever_").native());

    EXPECT_FALSE(wow::detect(std::nullopt, [] { return std::vector<fs::path>{"/", "x"}; }));
}

TEST(WowInstallJson, KeysInOrderAndInvalidPaths) {
    // None of these paths exists, so writing cannot depend on the disk. The quotes in them show
    // the escaping, and the root keeps its trailing slash.
    WowInstall i{"forever", "/g/\"x\"/_forever_/", "/g/\"x\"/_forever_/Interface/AddOns",
                 "/g/\"x\"/_forever_/World of Warcraft.app/Contents/MacOS/World of Warcraft"};
    qv_core::json::Writer w;
    ASSERT_TRUE(write_json(w, i));
    EXPECT_EQ(w.str(), R"({"branch":"forever","root":"/g/\"x\"/_forever_/",)"
                       R"("addonsDir":"/g/\"x\"/_forever_/Interface/AddOns",)"
                       R"("executable":"/g/\"x\"/_forever_/World of Warcraft.app/Contents/MacOS/)"
                       R"(World of Warcraft"})");

    qv_core::json::Writer none;
    ASSERT_TRUE(write_json(none, std::optional<WowInstall>{}));
    EXPECT_EQ(none.str(), "null");

    WowInstall bad = i;
    // The bad byte sits in the key written last. A writer that checked each path only on reaching
    // it would already have put out the first three keys.
    bad.executable = "/g/\xff/World of Warcraft";
    qv_core::json::Writer w2;
    // The open bracket gives the writer some content, so anything left behind by the failed call
    // would show after it.
    w2.begin_array();
    auto r = write_json(w2, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(w2.str(), "["); // nothing of the install was written
}

namespace {

// Polls for up to 500 times 10 ms, about five seconds. False means either that asking failed or
// that the time ran out.
bool wait_exited(platform::Child& c) {
    for (int i = 0; i < 500; ++i) {
        // There are two answers in one: the outer value tells whether asking worked, the inner one
        // whether the child has ended.
        auto e = c.exited();
        if (!e)
            return false;
        if (*e)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(WowLaunch, StartsTheClientItselfInTheRootWithNoArguments) {
    Fixture f;
    const fs::path out = f.t / "launched.txt";
    // The client stands in as a script that records where and how it was started.
    const fs::path exe = lantern_testing::game_executable(f.root);
    fs::remove(exe);
    // `pwd` creates the file and `$#`, the number of arguments, is appended, so the file should
    // hold the root and then 0.
    write_file(exe,
               "#!/bin/sh\npwd > '" + out.string() + "'\necho \"$#\" >> '" + out.string() + "'\n");
    // Without the execute permission the system would refuse to start the script.
    fs::permissions(exe, fs::perms::owner_all);
    auto install = wow::find(f.root);
    ASSERT_TRUE(install);

    auto child = wow::launch(*platform::system_processes(), *install);
    ASSERT_TRUE(child) << child.error().text();
    // The script writes the file itself, so reading it before the child has ended could find it
    // missing or half written.
    ASSERT_TRUE(wait_exited(**child));
    EXPECT_EQ(lantern_testing::read_file(out), f.root.string() + "\n0\n");
}

TEST(WowLaunch, VanishedRootIsAnIoError) {
    Fixture f;
    auto install = wow::find(f.root);
    ASSERT_TRUE(install);
    // Removed after the install was found, so the launch works from paths that were right a moment
    // ago and has to report the missing folder itself.
    fs::remove_all(f.root);
    auto child = wow::launch(*platform::system_processes(), *install);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code.value(), ENOENT);
}
