/*
 * Runs single-addon installs against a real temporary folder that stands in for the AddOns folder,
 * with downloads served from memory. Most tests hash what is on disk, plan one addon from those
 * hashes, apply the plan and compare the resulting folders with the expected files. A step hook,
 * shared by the whole process, records the order of disk steps or makes a chosen one fail by
 * returning an errno value; 0 lets the step go ahead. After a swap or a failed install the staging
 * folder is expected to be empty, so leftovers count as failures too.
 */
#include "qv_release/install.hpp"

#include "lantern_testing/fifo.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "release_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <map>
#include <optional>
#include <set>

using namespace qv_release;
using namespace release_fixture;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;
using qv_auction_ingest::signing::sha256_hex;
namespace fs = std::filesystem;

namespace {

// Serves file contents from memory and counts the calls.
struct Server {
    // Keyed by digest and not by path, so the files of several releases can be held at once and
    // content that two releases share is stored once.
    std::map<std::string, std::string> by_hash;
    // Paths in the order they were asked for, failed downloads included. Tests clear it between
    // installs to see what the second one fetched.
    std::vector<std::string> fetched;
    std::map<std::string, std::string> override_content; // rel -> wrong content
    // Release paths whose download fails. This is checked before override_content, so a path in
    // both fails.
    std::set<std::string> failing;

    void add(const Files& files) {
        for (const auto& [p, c] : files)
            by_hash[sha256_hex(c)] = c;
    }
    // The returned function keeps a pointer to this Server, so the Server must outlive it. It
    // reads the maps at each call, so changes to failing or override_content apply to functions
    // already handed out.
    FetchFile fetch() {
        return [this](std::string_view rel,
                      const FileEntry& e) -> std::expected<std::string, std::string> {
            fetched.emplace_back(rel);
            if (failing.contains(std::string(rel)))
                return std::unexpected(std::string("HTTP 503"));
            if (auto o = override_content.find(std::string(rel)); o != override_content.end())
                return o->second;
            // Throws std::out_of_range when the release names content that was never added. The
            // escaping paths in the tests below use the digest of "x", which no test adds to the
            // server, so a fetch of one could not pass as a download.
            return by_hash.at(e.sha256.str());
        };
    }
};

struct Root {
    TempDir dir;
    Server server;
    fs::path addons() const { return dir.path(); }
    fs::path live(const std::string& name) const { return dir / name; }

    // Reads the disk at the moment of the call. It uses EXPECT because gtest's ASSERT macros need
    // a function returning void; on an error the test is marked failed and goes on with an empty
    // result.
    Installed hashed(const std::vector<std::string>& names) {
        auto h = install::hash_installed(addons(), names);
        EXPECT_TRUE(h) << (h ? "" : h.error().text());
        return h ? *h : Installed{};
    }
    // Plans a manifest holding just this addon, so the row wanted is at index 0. The row describes
    // the folder as it is now and goes stale once the folder changes.
    AddonPlan row_for(const std::string& name, const AddonRelease& rel) {
        ReleaseManifest m;
        m.addons[name] = rel;
        return plan::plan(m, hashed({name})).value().addons.at(0);
    }
    // Plans afresh at each call, so edits a test made to the live folder beforehand are part of
    // the plan. Tests that need to look at the row, or to pass another root, call apply_addon
    // themselves.
    std::expected<void, InstallError> install(const std::string& name, const AddonRelease& rel) {
        return install::apply_addon(addons(), row_for(name, rel), rel, server.fetch());
    }
};

// Saved.lua is an ordinary release file here. It becomes a player's file only when a test names it
// in the preserve list given to release_of.
const Files v1 = {
    {"A.toc", "## v1"}, {"Core.lua", "core v1"}, {"Sub/Art.blp", "art"}, {"Saved.lua", "defaults"}};
// Differs from v1 in A.toc and by the added New.lua. The other three files have equal digests, so
// an update from an untouched v1 has two files to download.
const Files v2 = {{"A.toc", "## v2"},
                  {"Core.lua", "core v1"},
                  {"Sub/Art.blp", "art"},
                  {"Saved.lua", "defaults"},
                  {"New.lua", "new"}};

} // namespace

// Calls of the whole-disk flushes from anywhere in this program, counted on their way to the C
// library.
std::atomic<int> whole_disk_flushes{0};
// A definition in the program itself is found before the C library's, so calls made by the install
// code land here.
extern "C" int syncfs(int fd) {
    ++whole_disk_flushes;
    // RTLD_NEXT looks for the next definition after this one. Calling syncfs by name would come
    // back to this function and recurse without end. The static keeps the address, so the lookup
    // happens once.
    static auto* next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "syncfs"));
    return next(fd);
}
extern "C" void sync() noexcept {
    ++whole_disk_flushes;
    static auto* next = reinterpret_cast<void (*)()>(::dlsym(RTLD_NEXT, "sync"));
    next();
}

namespace {

// Clears the hook even when an ASSERT returns early, since a hook left in place would refer to
// locals that are gone. Declare it after the variables its hook captures, so that it is destroyed
// before them. It sets the hook to null and does not restore an earlier one, so guards do not
// nest.
struct HookGuard {
    explicit HookGuard(install::StepHook h) { install::set_step_hook(std::move(h)); }
    ~HookGuard() { install::set_step_hook(nullptr); }
};

} // namespace

// An empty folder gives an entry with no files while a missing one gives no entry at all, and the
// plan relies on that difference to tell a fresh install. A folder that is itself a link is hashed
// through the link, and .DS_Store is hashed like other files.
TEST(HashInstalled, HashesEveryFileAndSkipsMissingFolders) {
    Root r;
    write_file(r.live("A") / "x.lua", "x");
    write_file(r.live("A") / "Sub" / ".DS_Store", "junk");
    fs::create_directories(r.live("Empty"));
    write_file(r.dir / "Elsewhere" / "linked.lua", "l");
    fs::create_directory_symlink(r.dir / "Elsewhere", r.live("Linked"));
    auto h = r.hashed({"A", "Empty", "Missing", "Linked"});
    EXPECT_EQ(h,
              (Installed{{"A", {{"Sub/.DS_Store", sha256_hex("junk")}, {"x.lua", sha256_hex("x")}}},
                         {"Empty", {}},
                         {"Linked", {{"linked.lua", sha256_hex("l")}}}}));
    // Many files go through the parallel path and come back in order.
    for (int i = 0; i < 300; ++i)
        write_file(r.live("Many") / fmt::format("f{:03}.lua", i), std::to_string(i));
    // Three-digit names make name order equal number order, and each file holds its number without
    // padding, so f123.lua must carry the digest of "123".
    auto many = r.hashed({"Many"}).at("Many");
    ASSERT_EQ(many.size(), 300u);
    EXPECT_EQ(many.at("f123.lua"), sha256_hex("123"));

    // An entry that cannot be read as a file stops the hashing at once with its path: a broken
    // link, or a pipe that no one writes to.
    fs::create_symlink(r.dir / "nowhere", r.live("A") / "broken.lua");
    auto bad = install::hash_installed(r.addons(), {"A"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              (r.live("A") / "broken.lua").string() + ": No such file or directory (os error 2)");
    // The broken link has to go first, or its error could be reported in place of the pipe's.
    fs::remove(r.live("A") / "broken.lua");
    lantern_testing::Fifo pipe(r.live("A") / "Sub" / "pipe");
    // Opening a pipe for reading normally blocks until a writer appears, so the call runs under a
    // helper whose empty result means it did not finish.
    auto waited = pipe.finishes([&] { return install::hash_installed(r.addons(), {"A"}); });
    ASSERT_TRUE(waited) << "the hashing waited on the pipe";
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error().text(), pipe.path().string() + ": not a regular file");
}

TEST(ApplyAddon, FreshInstallThenUpdateDownloadsOnlyChangedFilesAndKeepsPreserved) {
    Root r;
    r.server.add(v1);
    r.server.add(v2);
    // Of the preserved names only Saved.lua is in the release. The other two do not exist yet, and
    // a first install must accept that.
    auto rel1 = release_of(v1, {"Saved.lua", "WTF/Notes.txt", "Folder"});
    ASSERT_TRUE(r.install("A", rel1));
    EXPECT_EQ(files_in(r.live("A")), v1);
    EXPECT_EQ(r.server.fetched.size(), 4u);
    EXPECT_EQ(tree(r.dir / ".reruzaded-staging"), Files{}); // left empty

    // The player's edits of preserved files, a folder under a preserved name, and junk.
    write_file(r.live("A") / "Saved.lua", "player settings");
    write_file(r.live("A") / "WTF" / "Notes.txt", "notes");
    write_file(r.live("A") / "Folder" / "inside.lua", "folder is not carried");
    write_file(r.live("A") / ".DS_Store", "junk");
    // Forgets the four downloads of the first install, so the next check sees the update alone.
    r.server.fetched.clear();
    // Missing.lua is preserved but exists neither on disk nor in the release; such an entry must
    // be passed over without an error.
    auto rel2 = release_of(v2, {"Saved.lua", "WTF/Notes.txt", "Folder", "Missing.lua"});
    ASSERT_TRUE(r.install("A", rel2));
    // Core.lua and Sub/Art.blp match their digests on disk and are reused. Saved.lua no longer
    // matches its digest after the player's edit, yet it is not downloaded, because the player's
    // copy takes its place.
    EXPECT_EQ(r.server.fetched, (std::vector<std::string>{"A.toc", "New.lua"}));
    Files expected = v2;
    expected["Saved.lua"] = "player settings";
    // Folder/inside.lua is left out of the expected files: a preserve entry carries over a file,
    // not a folder of that name.
    expected["WTF/Notes.txt"] = "notes";
    EXPECT_EQ(files_in(r.live("A")), expected);
    EXPECT_EQ(tree(r.dir / ".reruzaded-staging"), Files{});
}

TEST(ApplyAddon, UpToDateRowTouchesNothing) {
    Root r;
    r.server.add(v1);
    ASSERT_TRUE(r.install("A", release_of(v1)));
    // The first install left this folder empty. Removing it lets the last check notice if the
    // second call makes it again.
    fs::remove(r.dir / ".reruzaded-staging");
    auto row = r.row_for("A", release_of(v1));
    ASSERT_TRUE(row.state.up_to_date());
    std::vector<install::Step> steps;
    HookGuard g([&](install::Step s, const fs::path&) {
        steps.push_back(s);
        return 0;
    });
    ASSERT_TRUE(install::apply_addon(r.addons(), row, release_of(v1), r.server.fetch()));
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(fs::exists(r.dir / ".reruzaded-staging"));
}

TEST(ApplyAddon, FailuresLeaveTheLiveFolderIntact) {
    struct Case {
        std::string name;
        // Changes the server or the v2 release after v1 is installed and before the update is
        // tried.
        std::function<void(Server&, AddonRelease&)> arrange;
        std::string text;
    } cases[] = {
        {"digest mismatch",
         [](Server& s, AddonRelease&) { s.override_content["A.toc"] = "tampered"; },
         "A.toc did not match its release digest (expected " + sha256_hex("## v2") + ", got " +
             sha256_hex("tampered") + ")"},
        {"fetch failure", [](Server& s, AddonRelease&) { s.failing.insert("New.lua"); },
         "could not download New.lua: HTTP 503"},
        {"release path escapes",
         [](Server&, AddonRelease& a) {
             a.files["../x.lua"] = FileEntry{sha256_hex("x"), 1};
         },
         "release path ../x.lua escapes the addon folder"},
        {"backslash path escapes",
         [](Server&, AddonRelease& a) {
             // A backslash is a legal character in a Linux file name, but the path must be refused
             // here too, since it would climb out of the folder where backslashes separate
             // folders.
             a.files["a\\..\\x"] = FileEntry{sha256_hex("x"), 1};
         },
         "release path a\\..\\x escapes the addon folder"},
        {"preserve entry escapes", [](Server&, AddonRelease& a) { a.preserve = {"/etc/passwd"}; },
         "release path /etc/passwd escapes the addon folder"},
    };
    for (const auto& c : cases) {
        Root r;
        r.server.add(v1);
        r.server.add(v2);
        ASSERT_TRUE(r.install("A", release_of(v1)));
        auto rel = release_of(v2);
        c.arrange(r.server, rel);
        // Taken after the v1 install, so the comparison below covers each file the failed update
        // could have changed.
        auto before = tree(r.live("A"));
        auto result = r.install("A", rel);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.text) << c.name;
        EXPECT_EQ(tree(r.live("A")), before) << c.name;
        // What the attempt built is gone with it.
        EXPECT_EQ(tree(r.dir / ".reruzaded-staging"), Files{}) << c.name;
        // The next attempt starts clean and succeeds.
        r.server.override_content.clear();
        // The retry uses the same Root, so the bad content and failures must be cleared, and it
        // builds a new v2 release because the arranged one may hold an escaping path.
        r.server.failing.clear();
        ASSERT_TRUE(r.install("A", release_of(v2))) << c.name;
        EXPECT_EQ(files_in(r.live("A")), v2) << c.name;
    }
    // An escaping path is refused before anything is fetched for it.
    Root r;
    // The escaping path is the only file of this release and nothing is installed yet, so any
    // recorded download would be for that path.
    auto rel = release_of({});
    rel.files["../x"] = FileEntry{sha256_hex("x"), 1};
    EXPECT_FALSE(r.install("A", rel));
    EXPECT_TRUE(r.server.fetched.empty());
}

TEST(ApplyAddon, SwapFailuresLeaveThePreviousContentAndFileSystemsWithoutExchangeStillSwap) {
    struct Case {
        const char* what;
        install::Step step; // fails at its `nth` time on `at` (below the AddOns folder)
        fs::path at;
        int nth;
        int err;
        std::optional<std::string> error; // none: the install succeeds
    } cases[] = {
        {"the new folder cannot take the old folder's name", install::Step::Rename,
         ".reruzaded-staging/A", 1, EXDEV, "Invalid cross-device link (os error 18)"},
        {"the exchange fails", install::Step::Exchange, "A", 1, EIO,
         "Input/output error (os error 5)"},
        {"no exchange on this file system", install::Step::Exchange, "A", 1, EINVAL, {}},
        {"no exchange in this kernel", install::Step::Exchange, "A", 1, ENOSYS, {}},
        {"no exchange, and the second of the two renames fails", install::Step::Exchange, "A", 1,
         EINVAL, "Invalid cross-device link (os error 18)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Root r;
        r.server.add(v1);
        r.server.add(v2);
        ASSERT_TRUE(r.install("A", release_of(v1, {"Saved.lua"})));
        write_file(r.live("A") / "Saved.lua", "player settings");
        auto before = tree(r.live("A"));
        const fs::path new_folder = r.dir / ".reruzaded-staging" / "A";
        // The third and fifth cases both refuse the exchange with EINVAL; only the expected error
        // tells them apart. The third gives false and its swap must succeed through two renames,
        // the fifth gives true and has its second rename fail as well.
        const bool second_rename_fails = c.error && c.err == EINVAL;
        int seen = 0, new_renames = 0;
        HookGuard g([&](install::Step s, const fs::path& p) {
            // The two renames after a refused exchange: the live folder aside, then the new
            // folder in (the new folder's second rename: the first gave it the old name).
            if (second_rename_fails && s == install::Step::Rename && p == new_folder &&
                ++new_renames == 2)
                return EXDEV;
            // The && chain stops early, so seen counts only steps of the right kind on the right
            // path. With nth 1 the first match returns the error and later ones return 0.
            return s == c.step && p == r.dir / c.at && ++seen == c.nth ? c.err : 0;
        });
        auto result = r.install("A", release_of(v2, {"Saved.lua"}));
        if (c.error) {
            ASSERT_FALSE(result);
            // The error names the live folder even when the step that failed was on the staging
            // path, as in the first case.
            EXPECT_EQ(result.error().text(), r.live("A").string() + ": " + *c.error);
            // In the last case the live folder had already been moved aside when the failure came,
            // so an equal tree means it was moved back.
            EXPECT_EQ(tree(r.live("A")), before);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            Files expected = v2;
            expected["Saved.lua"] = "player settings";
            EXPECT_EQ(files_in(r.live("A")), expected);
        }
        // Neither the old nor the new folder is left.
        EXPECT_EQ(tree(r.dir / ".reruzaded-staging"), Files{});
    }
}

TEST(ApplyAddon, InterruptedSwapIsRecoveredWithItsPreservedFiles) {
    Root r;
    r.server.add(v1);
    r.server.add(v2);
    ASSERT_TRUE(r.install("A", release_of(v1, {"Saved.lua"})));
    write_file(r.live("A") / "Saved.lua", "player settings");
    // A crash between the renames: live moved to .old, the new folder (complete or not) left.
    fs::rename(r.live("A"), r.dir / ".reruzaded-staging" / "A.old");
    write_file(r.dir / ".reruzaded-staging" / "A" / "half.lua", "partial");

    // Hashing finds no live folder A, so the row is a fresh install and says nothing of the old
    // version. The player's settings can come only from A.old, which therefore must not be cleared
    // before they are read.
    auto row = r.row_for("A", release_of(v2, {"Saved.lua"}));
    ASSERT_TRUE(row.state.change()->fresh); // the plan sees the addon as missing
    ASSERT_TRUE(
        install::apply_addon(r.addons(), row, release_of(v2, {"Saved.lua"}), r.server.fetch()));
    Files expected = v2;
    expected["Saved.lua"] = "player settings";
    EXPECT_EQ(files_in(r.live("A")), expected);
    EXPECT_EQ(tree(r.dir / ".reruzaded-staging"), Files{});
}

TEST(ApplyAddon, LinksAreMovedAndRemovedNeverFollowed) {
    Root r;
    r.server.add(v1);
    // A developer's checkout linked in as the addon, and a link inside an old folder.
    write_file(r.dir / "checkout" / "A.toc", "## dev");
    write_file(r.dir / "checkout" / "Saved.lua", "dev settings");
    write_file(r.dir / "outside" / "keep.lua", "keep");
    // The three links cover three risks: the live folder is a link to be replaced without changing
    // its target, A.old holds a link to be removed without emptying its target, and the staging
    // folder A is a link that must not receive the new files.
    fs::create_directory_symlink(r.dir / "checkout", r.live("A"));
    fs::create_directories(r.dir / ".reruzaded-staging" / "A.old");
    fs::create_directory_symlink(r.dir / "outside",
                                 r.dir / ".reruzaded-staging" / "A.old" / "link");
    fs::create_directory_symlink(r.dir / "outside", r.dir / ".reruzaded-staging" / "A");

    ASSERT_TRUE(r.install("A", release_of(v1, {"Saved.lua"})));
    EXPECT_FALSE(fs::is_symlink(r.live("A")));
    Files expected = v1;
    expected["Saved.lua"] = "dev settings"; // preserved files are read through the link
    EXPECT_EQ(files_in(r.live("A")), expected);
    EXPECT_EQ(tree(r.dir / "checkout"),
              (Files{{"A.toc", "## dev"}, {"Saved.lua", "dev settings"}}));
    EXPECT_EQ(tree(r.dir / "outside"), (Files{{"keep.lua", "keep"}}));

    fs::create_directory_symlink(r.dir / "outside", r.live("A") / "link");
    // Removes the link inside the folder as an entry of its own; following it would delete
    // keep.lua.
    ASSERT_TRUE(install::remove_tree(r.live("A")));
    EXPECT_FALSE(fs::exists(r.live("A")));
    EXPECT_EQ(tree(r.dir / "outside"), (Files{{"keep.lua", "keep"}}));
    EXPECT_TRUE(install::remove_tree(r.live("A"))); // missing is fine
}

TEST(ApplyAddon, NewContentIsDurableBeforeThePreviousIsRemoved) {
    Root r;
    r.server.add(v1);
    r.server.add(v2);
    ASSERT_TRUE(r.install("A", release_of(v1, {"Saved.lua"})));
    std::vector<std::pair<install::Step, fs::path>> steps;
    HookGuard g([&](install::Step s, const fs::path& p) {
        steps.emplace_back(s, p);
        return 0;
    });
    // The counter belongs to the whole process and may already hold calls from elsewhere, so only
    // the difference across this install matters.
    const int flushes_of_disk_before = whole_disk_flushes.load();
    ASSERT_TRUE(r.install("A", release_of(v2, {"Saved.lua"})));
    // Flushing the whole file system would wait for every other program writing to the disk.
    EXPECT_EQ(whole_disk_flushes.load(), flushes_of_disk_before);

    const fs::path staging = r.dir / ".reruzaded-staging";
    // Position of the first matching step, or -1 when there is none.
    auto index = [&](install::Step s, const fs::path& p) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].first == s && steps[i].second == p)
                return static_cast<long>(i);
        }
        return -1L;
    };
    // The new folder takes the old folder's name, then it and the live folder are exchanged.
    long new_moved = index(install::Step::Rename, staging / "A");
    long new_in = index(install::Step::Exchange, r.live("A"));
    long removed = -1;
    // Runs to the end without a break, so removed is the last removal of A.old. That is the one to
    // compare with the swap, even if the folder was also cleared earlier.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].first == install::Step::Remove && steps[i].second == staging / "A.old")
            removed = static_cast<long>(i);
    }
    ASSERT_GE(new_moved, 0);
    ASSERT_GT(new_in, new_moved);
    ASSERT_GT(removed, new_in);
    // A rename of the live folder belongs to the fallback of two renames, so this check needs a
    // temporary folder on a file system that can exchange two folders.
    EXPECT_EQ(index(install::Step::Rename, r.live("A")), -1); // the live path never stands empty
    // Every file written (preserved ones included) is flushed after it was written, and every
    // folder of the new tree and the staging folder that holds it, all before the new folder
    // moves.
    std::size_t writes = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].first != install::Step::WriteFile)
            continue;
        ++writes;
        // This is the first flush of the path. Saved.lua is written twice and both writes are
        // checked against it, so that flush has to come after the second write.
        long flushed = index(install::Step::FlushFile, steps[i].second);
        EXPECT_GT(flushed, static_cast<long>(i)) << steps[i].second;
        EXPECT_LT(flushed, new_moved) << steps[i].second;
    }
    // v2 has five files, so six writes are expected.
    EXPECT_EQ(writes, v2.size() + 1); // Saved.lua: as a release file, then as the preserved one
    for (const fs::path& dir : {staging, staging / "A", staging / "A" / "Sub"}) {
        long flushed = index(install::Step::FlushFolder, dir);
        EXPECT_GE(flushed, 0) << dir;
        EXPECT_LT(flushed, new_moved) << dir;
    }
    bool root_flushed = false;
    // The swap is a change to the AddOns folder itself. Unless that folder is flushed between the
    // exchange and the removal, a power loss could keep the removal and lose the swap.
    for (long i = new_in; i < removed; ++i) {
        root_flushed |=
            steps[static_cast<std::size_t>(i)] == std::pair{install::Step::FlushFolder, r.addons()};
    }
    EXPECT_TRUE(root_flushed);
}

TEST(ApplyAddon, FirstInstallFlushesTheStagingFolderEntry) {
    Root r;
    r.server.add(v1);
    std::vector<std::pair<install::Step, fs::path>> steps;
    HookGuard g([&](install::Step s, const fs::path& p) {
        steps.emplace_back(s, p);
        return 0;
    });
    ASSERT_TRUE(r.install("A", release_of(v1)));
    // The staging folder is made by this install: its entry in the AddOns folder is flushed
    // before the new folder is renamed out of it.
    auto flushed =
        std::find(steps.begin(), steps.end(), std::pair{install::Step::FlushFolder, r.addons()});
    auto moved = std::find(steps.begin(), steps.end(),
                           std::pair{install::Step::Rename, r.dir / ".reruzaded-staging" / "A"});
    ASSERT_NE(moved, steps.end());
    // If the AddOns folder was never flushed, the search gives end(), which is not before moved,
    // so this fails as well.
    EXPECT_LT(flushed, moved);
}

TEST(ApplyAddon, WriteAndFlushErrorsFailBeforeTheLiveFolderIsTouched) {
    const fs::path rel_new = fs::path(".reruzaded-staging") / "A";
    struct Case {
        install::Step step;
        fs::path at; // below the AddOns folder
        int err;
        std::string text; // after the failing path and ": "
    } cases[] = {
        {install::Step::WriteFile, rel_new / "New.lua", ENOSPC,
         "No space left on device (os error 28)"},
        {install::Step::FlushFile, rel_new / "Sub" / "Art.blp", EIO,
         "Input/output error (os error 5)"},
        {install::Step::FlushFile, rel_new / "Saved.lua", ENOSPC,
         "No space left on device (os error 28)"},
        {install::Step::FlushFolder, rel_new / "Sub", EIO, "Input/output error (os error 5)"},
        {install::Step::FlushFolder, rel_new, EIO, "Input/output error (os error 5)"},
        {install::Step::FlushFolder, ".reruzaded-staging", EIO, "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        Root r;
        r.server.add(v1);
        r.server.add(v2);
        ASSERT_TRUE(r.install("A", release_of(v1)));
        const auto before = tree(r.live("A"));
        std::vector<install::Step> after_failure;
        bool failed = false;
        std::expected<void, InstallError> result;
        {
            // The inner scope ends the hook before the retry below, which would otherwise meet the
            // same error again.
            HookGuard g([&](install::Step s, const fs::path& p) {
                // Checked before failed is set, so the failing step itself is not recorded, only
                // what follows it.
                if (failed)
                    after_failure.push_back(s);
                if (s == c.step && p == r.dir / c.at) {
                    failed = true;
                    return c.err;
                }
                return 0;
            });
            result = r.install("A", release_of(v2));
        }
        ASSERT_FALSE(result) << c.at;
        EXPECT_EQ(result.error().text(), (r.dir / c.at).string() + ": " + c.text);
        EXPECT_EQ(tree(r.live("A")), before) << c.at;
        EXPECT_EQ(tree(r.dir / ".reruzaded-staging"), Files{}) << c.at;
        // Cleaning up may still take steps after the error, but a rename would mean the swap had
        // been started with content that was not safely on disk.
        EXPECT_EQ(std::count(after_failure.begin(), after_failure.end(), install::Step::Rename), 0)
            << c.at;
        ASSERT_TRUE(r.install("A", release_of(v2))) << c.at;
        EXPECT_EQ(files_in(r.live("A")), v2) << c.at;
    }
}

TEST(ApplyAddon, EmptyReleaseKeepsOnlyPreservedFiles) {
    Root r;
    r.server.add(v1);
    ASSERT_TRUE(r.install("A", release_of(v1)));
    write_file(r.live("A") / "Saved.lua", "mine");
    // Saved.lua is preserved from disk although this release has no files, the other v1 files go,
    // and Gone.lua, which does not exist, is passed over.
    ASSERT_TRUE(r.install("A", release_of({}, {"Saved.lua", "Gone.lua"})));
    EXPECT_EQ(files_in(r.live("A")), (Files{{"Saved.lua", "mine"}}));
}

TEST(ApplyAddon, RefusesAddonNamesThatAreNotOneFolder) {
    Root r;
    // Built by hand so that the name reaches apply_addon without going through plan::plan. The
    // root passed is one level below the temporary folder, so ".." would mean the temporary folder
    // itself.
    AddonPlan row{"..", Tier::Free, {AddonStatus::Change{{}, {}, true}}};
    auto result =
        install::apply_addon(r.addons() / "AddOns", row, AddonRelease{}, r.server.fetch());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "release path .. escapes the addon folder");
}

TEST(ApplyAddon, InstallsIntoAnAddOnsFolderReachedThroughALink) {
    // Players move the game's AddOns folder to another disk and link it back: every folder the
    // install flushes is reached through the link.
    Root r;
    r.server.add(v1);
    r.server.add(v2);
    fs::create_directories(r.dir / "elsewhere");
    fs::create_directory_symlink(r.dir / "elsewhere", r.dir / "AddOns");
    const fs::path linked = r.dir / "AddOns";
    // The first round installs into an empty folder and the second swaps an existing one, so both
    // ways go through the link. Hashing goes through it too.
    for (const auto* files : {&v1, &v2}) {
        auto rel = release_of(*files);
        ReleaseManifest m;
        m.addons["A"] = rel;
        auto row =
            plan::plan(m, install::hash_installed(linked, {"A"}).value()).value().addons.at(0);
        ASSERT_TRUE(install::apply_addon(linked, row, rel, r.server.fetch()));
        // Looks in the real folder and not through the link, so the files must have landed behind
        // it.
        EXPECT_EQ(files_in(r.dir / "elsewhere" / "A"), *files);
    }
}
