/*
 * Exercises the launcher's local install functions against real files in temporary directories:
 * the install lock, the add-on name rule, the restore of a workspace build and the removal of its
 * marker. The restore tests share a fixture that lays out an AddOns folder, a workspace with its
 * manifest, and a build root, linked by a workspace file that restore reads first. From there
 * restore goes on to the manifest, finds the add-on folders and copies them in. Each test builds
 * its own tree, so no state passes from one to the next.
 */
#include "local.hpp"

#include "lantern_testing/temp_dir.hpp"
#include "qv_core/json.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;

TEST(InstallLock, SecondLockIsRefusedUntilTheFirstIsReleased) {
    TempDir t;
    // Content written beforehand shows that locking neither truncates nor rewrites an existing
    // lock file, and that releasing it does not delete it.
    write_file(t / ".lantern-install.lock", "kept as it is");
    {
        auto first = local::lock(t.path());
        ASSERT_TRUE(first) << first.error();
        auto second = local::lock(t.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "lock acquisition failed because the operation would block");
        // The moved-from guard must give up ownership, otherwise two guards would answer for one
        // lock. The block's end then destroys the new owner, which is what lets the later lock
        // succeed.
        auto moved = std::move(*first); // the guard moves; the lock stays held
        EXPECT_FALSE(local::lock(t.path()));
    }
    EXPECT_TRUE(local::lock(t.path()));
    EXPECT_EQ(read_file(t / ".lantern-install.lock"), "kept as it is");

    // Locking does not create the install directory: a path whose parents don't exist gives an
    // error carrying the system's ENOENT text.
    auto missing = local::lock(t / "no" / "such");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Cannot lock this WoW install: No such file or directory (os error 2)");
}

// Releasing is idempotent: having no marker counts as success. A directory under the marker's name
// is also success but stays in place, so only a file is ever deleted here.
TEST(LocalRelease, RemovesOnlyAMarkerFile) {
    TempDir t;
    EXPECT_TRUE(local::release(t.path()));
    fs::create_directories(t / ".lantern-local");
    EXPECT_TRUE(local::release(t.path()));
    EXPECT_TRUE(fs::is_directory(t / ".lantern-local"));
    fs::remove(t / ".lantern-local");
    write_file(t / ".lantern-local", "local");
    EXPECT_TRUE(local::release(t.path()));
    EXPECT_FALSE(fs::exists(t / ".lantern-local"));
}

// A name is either exactly "Reruzaded" or that word, an underscore and a possibly empty rest. The
// match is case-sensitive, and the refused samples cover a hyphen, a space, a slash and non-ASCII
// bytes. Names become folder names, so "../Reruzaded" must not pass.
TEST(LocalNames, Rule) {
    for (const char* ok : {"Reruzaded", "Reruzaded_", "Reruzaded_Guides_Zone_2"}) {
        EXPECT_TRUE(local::valid_local_name(ok)) << ok;
    }
    for (const char* bad : {"reruzaded", "Mossbury", "Reruzaded-Maps", "Reruzaded_\xc3\xa9",
                            "Reruzaded_ x", "", "Reruzaded_/..", "../Reruzaded"}) {
        EXPECT_FALSE(local::valid_local_name(bad)) << bad;
    }
}

namespace {

// The two add-ons come from different places: the "built" one sits under the build root, the
// "generated" one directly under the workspace source. Tests change single files after
// construction to reach the state they need.
struct Workspace {
    TempDir t;
    fs::path addons() const { return t / "AddOns"; }
    fs::path ws() const { return t / "ws"; }

    Workspace() {
        fs::create_directories(addons());
        write_file(ws() / "Reruzaded_Guides" / "Guides.toc", "## guides");
        write_file(t / "build" / "Reruzaded" / "Reruzaded.toc", "## core");
        write_file(t / "build" / "Reruzaded" / "Core.lua", "print('hi')");
        set_manifest(
            R"({"interface":11507,"addons":[{"name":"Reruzaded","source":"built","preserveFiles":["Saved.lua"]},)"
            R"({"name":"Reruzaded_Guides","source":"generated","tier":"pro"}]})");
        // Paths go through the JSON quoting function so that characters special to JSON can't
        // break the document. The built entry names the root that holds add-on folders, not an
        // add-on folder itself.
        write_file(addons() / ".lantern-workspace.json",
                   R"({"source":)" + qv_core::json::quote(ws().string()) + R"(,"built":[)" +
                       qv_core::json::quote((t / "build").string()) + "]}");
    }
    void set_manifest(const std::string& text) { write_file(ws() / "manifest.json", text); }
};

} // namespace

TEST(LocalRestore, InstallsTheWorkspaceBuildWithMarkers) {
    Workspace w;
    // This file is not in the build. It survives the folder's replacement because the manifest
    // lists it under preserveFiles; the stray file further down has no such entry and disappears.
    write_file(w.addons() / "Reruzaded" / "Saved.lua", "player");
    ASSERT_TRUE(local::restore(w.addons())) << local::restore(w.addons()).error();
    EXPECT_EQ(read_file(w.addons() / ".lantern-local"), "local");
    EXPECT_EQ(read_file(w.addons() / "Reruzaded" / "Core.lua"), "print('hi')");
    EXPECT_EQ(read_file(w.addons() / "Reruzaded" / "Saved.lua"), "player");
    EXPECT_EQ(read_file(w.addons() / "Reruzaded_Guides" / "Guides.toc"), "## guides");
    for (const char* name : {"Reruzaded", "Reruzaded_Guides"}) {
        std::string marker = read_file(w.addons() / name / ".reruzaded-deploy.json");
        EXPECT_EQ(marker, R"({"commit":"local","dirty":true,"state":"complete"})");
        // The exact text is 50 bytes, so there is no space or trailing newline in the marker.
        EXPECT_EQ(marker.size(), 50u);
    }
    // Again: the deploy markers are not part of the build, so every folder is built anew.
    write_file(w.addons() / "Reruzaded_Guides" / "stray.lua", "x");
    ASSERT_TRUE(local::restore(w.addons()));
    EXPECT_FALSE(fs::exists(w.addons() / "Reruzaded_Guides" / "stray.lua"));
    EXPECT_TRUE(fs::exists(w.addons() / "Reruzaded_Guides" / ".reruzaded-deploy.json"));
}

TEST(LocalRestore, LinkedCheckoutsSurvive) {
    Workspace w;
    // A checkout of another version linked in as the addon: replaced by the build, untouched.
    write_file(w.t / "checkout" / "Reruzaded.toc", "## old checkout");
    // Replacing the add-on must remove the link itself. Deleting or writing through it would
    // damage the checkout it points to.
    fs::create_directory_symlink(w.t / "checkout", w.addons() / "Reruzaded");
    ASSERT_TRUE(local::restore(w.addons()));
    EXPECT_FALSE(fs::is_symlink(w.addons() / "Reruzaded"));
    EXPECT_EQ(read_file(w.addons() / "Reruzaded" / "Core.lua"), "print('hi')");
    EXPECT_EQ(read_file(w.t / "checkout" / "Reruzaded.toc"), "## old checkout");

    // The build folder itself linked in is up to date: nothing is written into it, so the next
    // local release still collects.
    fs::remove_all(w.addons() / "Reruzaded");
    fs::create_directory_symlink(w.t / "build" / "Reruzaded", w.addons() / "Reruzaded");
    ASSERT_TRUE(local::restore(w.addons()));
    EXPECT_TRUE(fs::is_symlink(w.addons() / "Reruzaded"));
    // A .json file is not among the shippable types, so a marker written through the link would
    // land in the build folder and make the following restore fail while collecting files.
    EXPECT_FALSE(fs::exists(w.t / "build" / "Reruzaded" / ".reruzaded-deploy.json"));
    auto again = local::restore(w.addons());
    EXPECT_TRUE(again) << again.error();
}

TEST(LocalRestore, Failures) {
    // Each case breaks one thing in an otherwise valid workspace, and the cases roughly follow the
    // order in which restore meets the problems.
    struct Case {
        std::string name;
        std::function<void(Workspace&)> arrange;
        std::string message; // a prefix
        // Whether the .lantern-local marker exists after the failure. Only the case that fails
        // while applying expects it, so restore must finish its checks before it writes the
        // marker.
        bool marker;
    } cases[] = {
        {"no workspace file",
         [](Workspace& w) { fs::remove(w.addons() / ".lantern-workspace.json"); },
         "Run brask run deploy-dev first (No such file or directory (os error 2))", false},
        {"workspace not a record",
         [](Workspace& w) {
             write_file(w.addons() / ".lantern-workspace.json", R"({"source":null,"built":[]})");
         },
         "invalid type: null", false},
        {"workspace array too long",
         [](Workspace& w) {
             // A record may also arrive as a positional array of source and built; the third
             // element here makes the length 3 instead of 2.
             write_file(w.addons() / ".lantern-workspace.json", R"(["/ws",[],"/more"])");
         },
         "invalid length 3, expected a workspace with 2 elements", false},
        {"workspace not UTF-8",
         [](Workspace& w) {
             write_file(w.addons() / ".lantern-workspace.json",
                        "{\"source\":\"\xff\",\"built\":[]}");
         },
         "", false},
        {"manifest missing", [](Workspace& w) { fs::remove(w.ws() / "manifest.json"); },
         "No such file or directory", false},
        {"manifest not UTF-8", [](Workspace& w) { w.set_manifest("\xff"); },
         "stream did not contain valid UTF-8", false},
        {"manifest refused",
         [](Workspace& w) { w.set_manifest(R"({"interface":-1,"addons":[]})"); },
         "addons/manifest.json: ", false},
        {"empty addon list", [](Workspace& w) { w.set_manifest(R"({"interface":1,"addons":[]})"); },
         "Invalid local add-on name", false},
        {"name outside the rule",
         [](Workspace& w) {
             w.set_manifest(R"({"interface":1,"addons":[{"name":"..","source":"built"}]})");
         },
         "Invalid local add-on name", false},
        {"folder under no root",
         [](Workspace& w) {
             // The name satisfies the rule, but the build root holds only Reruzaded and the
             // workspace only Reruzaded_Guides, so the lookup finds no folder.
             w.set_manifest(
                 R"({"interface":1,"addons":[{"name":"Reruzaded_Maps","source":"built"}]})");
         },
         "addon Reruzaded_Maps was not found under any built or generated root", false},
        {"not shippable",
         [](Workspace& w) { write_file(w.t / "build" / "Reruzaded" / "README.md", "x"); },
         "Reruzaded/README.md is not a shippable file (.toc .lua .tga .blp LICENSE*)", false},
        {"apply fails after the marker",
         [](Workspace& w) { write_file(w.addons() / ".reruzaded-staging", "in the way"); },
         "Reruzaded: ", true},
    };
    for (const auto& c : cases) {
        // A fresh workspace per case keeps one case's damage, or a marker it left, from affecting
        // the next.
        Workspace w;
        c.arrange(w);
        auto r = local::restore(w.addons());
        ASSERT_FALSE(r) << c.name;
        // Comparing only the start leaves room for system or parser detail after the prefix. An
        // empty prefix matches any error, so that case checks just the refusal and the absent
        // marker.
        EXPECT_TRUE(r.error().starts_with(c.message)) << c.name << ": " << r.error();
        EXPECT_EQ(fs::exists(w.addons() / ".lantern-local"), c.marker) << c.name;
    }
}
