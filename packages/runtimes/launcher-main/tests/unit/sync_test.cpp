#include "sync.hpp"

#include "lantern_testing/small_disk.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;
using qv_auction_ingest::signing::sha256_hex;
using qv_release::AddonRelease;
using qv_release::FileEntry;
using qv_release::ReleaseManifest;
using qv_release::Tier;

namespace {

using Files = std::map<std::string, std::string>;
using Wanted = std::vector<BlobFile>;
using Arrived = std::function<void(std::size_t, sync::Arrival)>;

// Builds a manifest from plain file contents, so sizes and digests always agree with what Store
// can serve. The one preserve list is given to each addon in the manifest, which is why
// "Saved.lua" is preserved for A as well as B in the history tests.
ReleaseManifest release(std::string name, std::map<std::string, std::pair<Tier, Files>> addons,
                        std::vector<std::string> preserve = {}) {
    ReleaseManifest m;
    m.contract = 2;
    m.channel = "stable";
    m.release = std::move(name);
    for (const auto& [addon, tf] : addons) {
        AddonRelease a{tf.first, preserve, {}};
        for (const auto& [p, c] : tf.second)
            a.files[p] = FileEntry{sha256_hex(c), c.size()};
        m.addons[addon] = a;
    }
    return m;
}

struct Store {
    std::map<std::pair<Tier, std::string>, std::string> blobs;
    std::vector<std::string> calls;
    std::set<std::string> failing;
    void add(Tier t, const Files& f) {
        for (const auto& [p, c] : f)
            blobs[{t, sha256_hex(c)}] = c;
    }
    sync::FetchBlob fetch() {
        return [this](Tier t, std::string_view hash,
                      std::uint64_t bytes) -> std::expected<std::string, std::string> {
            calls.emplace_back(hash);
            if (failing.contains(std::string(hash)))
                return std::unexpected(std::string("HTTP 404"));
            auto it = blobs.find({t, std::string(hash)});
            if (it == blobs.end())
                return std::unexpected(std::string("no such blob"));
            // The size the download is capped at is the one its release entry gives.
            EXPECT_EQ(bytes, it->second.size()) << hash;
            return it->second;
        };
    }
};

// EXPECT does not stop the test, so a failed plan is reported here and the caller goes on with an
// empty Checked instead of dereferencing an error.
Checked checked_of(ReleaseManifest m, const fs::path& addons) {
    auto c = sync::plan_install(std::move(m), addons);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : Checked{};
}

// The lengths matter: Core.lua is 7 bytes, Core.toc 5 and G.lua 3, which gives the totals of 3
// files and 15 bytes used in the progress checks.
const Files core = {{"Core.lua", "1234567"}, {"Core.toc", "12345"}};
const Files guides = {{"G.lua", "123"}};

} // namespace

TEST(Sync, PlanApplyAndProgress) {
    TempDir t;
    Store store;
    store.add(Tier::Free, core);
    store.add(Tier::Pro, guides);
    auto m = release(
        "r1", {{"Reruzaded", {Tier::Free, core}}, {"Reruzaded_Guides", {Tier::Pro, guides}}});
    fs::create_directories(t / "Reruzaded_Guides"); // exists, empty
    Checked c = checked_of(m, t.path());
    // Only folders that exist get a digest. The empty Reruzaded_Guides folder hashes as the empty
    // object "{}", while the missing Reruzaded has no entry at all.
    EXPECT_EQ(c.digests,
              (std::map<std::string, std::string>{{"Reruzaded_Guides", sha256_hex("{}")}}));
    EXPECT_TRUE(sync::reply_json(c).starts_with(
        R"({"revisions":[null,null],"release":"r1","channel":"stable","plan":{"addons":[)"));

    std::vector<Progress> seen;
    ASSERT_TRUE(
        sync::apply(t.path(), c, store.fetch(), [&](const Progress& p) { seen.push_back(p); }));
    // Counters run over the whole install, not per addon. Each addon opens with a report of the
    // totals so far and then adds one per file: 0, then 7, then 7 + 5 = 12; the second addon opens
    // at 12 and ends at 12 + 3 = 15.
    std::vector<Progress> expected = {{"Reruzaded", 0, 3, 0, 15},
                                      {"Reruzaded", 1, 3, 7, 15},
                                      {"Reruzaded", 2, 3, 12, 15},
                                      {"Reruzaded_Guides", 2, 3, 12, 15},
                                      {"Reruzaded_Guides", 3, 3, 15, 15}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(
        sync::progress_json(seen.back()),
        R"({"addon":"Reruzaded_Guides","filesDone":3,"filesTotal":3,"bytesDone":15,"bytesTotal":15})");
    EXPECT_EQ(read_file(t / "Reruzaded" / "Core.lua"), "1234567");

    // Everything current: one report per addon with zero counters, no fetch, nothing touched.
    Checked again = checked_of(m, t.path());
    // An addon's digest is the hash of a compact JSON object that maps each path to its content
    // digest, in path order. Spaces or another key order would give a different digest, and stored
    // history records would stop matching.
    EXPECT_EQ(again.digests.at("Reruzaded"),
              sha256_hex(R"({"Core.lua":")" + sha256_hex("1234567") + R"(","Core.toc":")" +
                         sha256_hex("12345") + "\"}"));
    seen.clear();
    store.calls.clear();
    // A folder's write time moves when entries in it are added, removed or renamed, so an equal
    // time afterwards shows that nothing was swapped in.
    auto before = fs::last_write_time(t / "Reruzaded");
    // Removed first so that the check below can tell whether an apply with nothing to do creates
    // the staging folder again.
    fs::remove(t / ".reruzaded-staging");
    ASSERT_TRUE(
        sync::apply(t.path(), again, store.fetch(), [&](const Progress& p) { seen.push_back(p); }));
    // Files that are already current are left out of the totals, hence 0 of 0 and not 3 of 3.
    EXPECT_EQ(seen,
              (std::vector<Progress>{{"Reruzaded", 0, 0, 0, 0}, {"Reruzaded_Guides", 0, 0, 0, 0}}));
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(fs::last_write_time(t / "Reruzaded"), before);
    EXPECT_FALSE(fs::exists(t / ".reruzaded-staging"));

    // No addons: no digests, no reports.
    seen.clear();
    Checked none = checked_of(release("r0", {}), t.path());
    EXPECT_TRUE(none.digests.empty());
    ASSERT_TRUE(
        sync::apply(t.path(), none, store.fetch(), [&](const Progress& p) { seen.push_back(p); }));
    EXPECT_TRUE(seen.empty());
}

TEST(Sync, FailedDownloadNamesAddonAndFileAndKeepsEarlierAddons) {
    TempDir t;
    Store store;
    store.add(Tier::Free, core);
    store.add(Tier::Pro, guides);
    // Only G.lua has the content "123", so addon A still installs completely.
    store.failing.insert(sha256_hex("123"));
    // Addons are handled in name order, so A is in place before B fails.
    auto m = release("r1", {{"A", {Tier::Free, core}}, {"B", {Tier::Pro, guides}}});
    std::vector<Progress> seen;
    auto r = sync::apply(t.path(), checked_of(m, t.path()), store.fetch(),
                         [&](const Progress& p) { seen.push_back(p); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "B: could not download G.lua: HTTP 404");
    EXPECT_TRUE(fs::exists(t / "A" / "Core.lua"));
    EXPECT_FALSE(fs::exists(t / "B"));
    // The last report is the one that opens B, with A's 2 files and 12 bytes done. The failed file
    // adds no report of its own.
    EXPECT_EQ(seen.back(), (Progress{"B", 2, 3, 12, 15})); // stops with the failed fetch
}

TEST(Sync, PlanInstallReportsUnreadableFilesAndRefusesBadNames) {
    TempDir t;
    fs::create_directories(t / "A");
    // A dangling link is listed in the folder but cannot be read, which forces a read error
    // without changing permissions, so it also works when the tests run as root.
    fs::create_symlink(t / "nowhere", t / "A" / "gone.lua");
    auto r = sync::plan_install(release("r", {{"A", {Tier::Free, core}}}), t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              (t / "A" / "gone.lua").string() + ": No such file or directory (os error 2)");
    // The name ".." would resolve to the parent of the AddOns folder, so planning has to fail
    // before any path is built from it for writing.
    auto bad = sync::plan_install(release("r", {{"..", {Tier::Free, {}}}}), t / "AddOns");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("\"..\""), std::string::npos);
}

TEST(History, PathIsPerAddOnsFolderSpelling) {
    // The file name comes from the hash of the path exactly as spelled. Nothing is normalised, so
    // a trailing slash leads to a separate history file.
    auto a = Checked::history_path("/data", "/games/wow/Interface/AddOns");
    EXPECT_EQ(a, fs::path("/data") /
                     ("installs-" + sha256_hex("/games/wow/Interface/AddOns") + ".json"));
    EXPECT_NE(a, Checked::history_path("/data", "/games/wow/Interface/AddOns/"));
}

TEST(History, RecallKeepsOnlyRecordsMatchingTheFolders) {
    TempDir t;
    const fs::path addons = t / "AddOns";
    Checked c;
    c.digests = {{"A", "da"}, {"B", "db"}};
    // A leftover record, to show that recall replaces what the Checked holds and does not merge
    // into it.
    c.installations = {{"stale", Installation{"x", {}, 1, "d"}}};
    // Writes the text as the history file for this AddOns path and recalls it into the shared
    // Checked. Each call therefore starts with whatever the previous one left there.
    auto recall_with = [&](const std::string& text) {
        write_file(Checked::history_path(t.path(), addons), text);
        Checked::recall(c, t.path(), addons);
        return c.installations;
    };
    // Of the two "A" keys the later one counts, its unknown "extra" field is ignored and its
    // missing "previous" reads as none. B parses, its time being the largest 64-bit value, but
    // "changed" is not the folder's digest "db", so it is dropped. "Gone" has no folder digest to
    // match and is dropped too. Blanks around the document are accepted.
    EXPECT_EQ(
        recall_with(
            R"( {"A":{"release":"r1","previous":null,"installedAt":5,"digest":"old"},)"
            R"("A":{"digest":"da","installedAt":7,"release":"r2","extra":[1]},)"
            R"("B":{"release":"r1","previous":"r0","installedAt":18446744073709551615,"digest":"changed"},)"
            R"("Gone":{"release":"r1","installedAt":1,"digest":"dg"}} )"),
        (History{{"A", Installation{"r2", std::nullopt, 7, "da"}}}));
    // One malformed record or trailing text makes the whole file count as no history. The digest
    // in these records is "da", which matches the folder, so an empty result can only come from
    // the parsing.
    for (const char* bad : {
             R"({"A":{"release":"r2","digest":"da"}})", // no installedAt
             R"({"A":{"release":"r2","installedAt":1,"installedAt":1,"digest":"da"}})", // twice
             R"({"A":{"release":"r2","installedAt":-1,"digest":"da"}})",
             R"({"A":{"release":"r2","installedAt":1.0,"digest":"da"}})",
             R"({"A":{"release":"r2","installedAt":1,"digest":"da","previous":3}})",
             R"({"A":{"release":"r2","installedAt":1,"digest":"da"}} [])",
             R"([])",
             "hand edited",
         }) {
        EXPECT_TRUE(recall_with(bad).empty()) << bad;
    }
    // A missing history file means no records and is not an error.
    fs::remove(Checked::history_path(t.path(), addons));
    Checked::recall(c, t.path(), addons);
    EXPECT_TRUE(c.installations.empty());
}

TEST(History, RecordRuleAndStore) {
    TempDir t;
    const fs::path addons = t / "AddOns";
    Store store;
    store.add(Tier::Free, core);
    store.add(Tier::Free, guides);
    // One complete install in the order the history rule needs: check and recall the old state,
    // apply, check again, then derive the next history from both. Recall has to come before the
    // apply, because it compares the stored digests with the folders as they were before this
    // install.
    auto install = [&](const ReleaseManifest& m, std::uint64_t now) {
        Checked before = checked_of(m, addons);
        Checked::recall(before, t.path(), addons);
        EXPECT_TRUE(sync::apply(addons, before, store.fetch(), [](const Progress&) {}));
        Checked after = checked_of(m, addons);
        History next = sync::next_history(before, after, now);
        sync::store_history(t.path(), addons, next);
        return next;
    };
    auto r1 =
        release("r1", {{"A", {Tier::Free, core}}, {"B", {Tier::Free, guides}}}, {"Saved.lua"});
    auto h1 = install(r1, 100);
    ASSERT_EQ(h1.size(), 2u);
    // The recorded digest is that of the folder after the install; it is what the next recall
    // compares with.
    EXPECT_EQ(h1.at("A"),
              (Installation{"r1", std::nullopt, 100, checked_of(r1, addons).digests.at("A")}));
    EXPECT_EQ(read_file(Checked::history_path(t.path(), addons)), sync::history_json(h1));
    EXPECT_TRUE(sync::history_json(h1).starts_with(
        R"({"A":{"release":"r1","previous":null,"installedAt":100,"digest":")"));

    // r2 changes A only; B was up to date and keeps its record. Then B's preserved file is edited:
    // its record is dropped at the next check and not made again.
    write_file(addons / "B" / "Saved.lua", "edited");
    // Core.lua keeps its length of 7 bytes, so the change can only be noticed through the digest.
    Files core2 = {{"Core.lua", "7654321"}, {"Core.toc", "12345"}};
    store.add(Tier::Free, core2);
    auto r2 =
        release("r2", {{"A", {Tier::Free, core2}}, {"B", {Tier::Free, guides}}}, {"Saved.lua"});
    auto h2 = install(r2, 200);
    EXPECT_EQ(h2.at("A").release, "r2");
    EXPECT_EQ(h2.at("A").previous, "r1");
    EXPECT_EQ(h2.at("A").installed_at, 200u);
    // B's content matched r2, so the apply did not install it, and the record lost in recall has
    // nothing to bring it back.
    EXPECT_FALSE(h2.contains("B"));

    // A change installed under the same release name (a release made again) keeps the recorded
    // "previous".
    Files core3 = {{"Core.lua", "7654321"}, {"Core.toc", "54321"}};
    store.add(Tier::Free, core3);
    auto r2_again =
        release("r2", {{"A", {Tier::Free, core3}}, {"B", {Tier::Free, guides}}}, {"Saved.lua"});
    auto h3 = install(r2_again, 300);
    // The release before this install is also called "r2". Recording that name as previous would
    // lose the way back to "r1", so the older value is carried over while time and digest are
    // renewed.
    EXPECT_EQ(h3.at("A"),
              (Installation{"r2", "r1", 300, checked_of(r2_again, addons).digests.at("A")}));

    // An addon whose record was dropped (its folder changed) gets previous null.
    write_file(addons / "A" / "extra.lua", "x");
    auto h4 = install(r1, 400);
    // The extra file changes A's digest, so recall drops the "r2" record. Although r1 is now
    // installed over r2, no trustworthy record says so and previous stays empty.
    EXPECT_EQ(h4.at("A").previous, std::nullopt);
}

TEST(History, FailedStoreIsOneLineOnStandardError) {
    TempDir t;
    // A regular file at this path means that nothing can be created below it, so storing must
    // fail. store_history gives the caller no result to check, and standard error is where the
    // failure shows.
    write_file(t / "data", "a file where the data folder should be");
    testing::internal::CaptureStderr();
    sync::store_history(t / "data", t / "AddOns", {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("quorvane-launcher: could not store install history: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Files fetched ahead arrive in any order and in every form: the install takes each in its own
// path order, counts each file once, asks the fetch only for what arrived as "now cached" or did
// not arrive at all, and fails on a file exactly as a sequential fetch would.
TEST(Sync, PrefetchedFilesAreCountedOnceAndTakenInPathOrder) {
    const Files files = {{"a.lua", "aa"}, {"b.lua", "bbb"}, {"c.lua", "cccc"}, {"d.lua", "ddddd"}};
    auto m = release("r1", {{"A", {Tier::Free, files}}});
    struct Case {
        const char* what;
        std::map<std::string, sync::Arrival> arrivals; // by content; in reverse path order
        std::optional<std::string> error;
        std::vector<std::string> fetched; // contents asked of the fetch
    };
    const std::vector<Case> cases = {
        {"all cached ahead",
         {{"aa", std::nullopt}, {"bbb", std::nullopt}, {"cccc", std::nullopt},
          {"ddddd", std::nullopt}},
         std::nullopt,
         {"aa", "bbb", "cccc", "ddddd"}},
        {"bytes handed over, one not arrived",
         {{"ddddd", std::optional<std::string>("ddddd")}, {"bbb", std::nullopt}},
         std::nullopt,
         {"aa", "bbb", "cccc"}},
        {"a failure after a good file",
         {{"cccc", std::unexpected(std::string("HTTP 500"))}, {"aa", std::nullopt}},
         "A: could not download c.lua: HTTP 500",
         {"aa", "bbb"}},
        {"bytes that do not match",
         {{"bbb", std::optional<std::string>("xxx")}},
         fmt::format("A: b.lua did not match its release digest (expected {}, got {})",
                     sha256_hex("bbb"), sha256_hex("xxx")),
         {"aa"}},
    };
    for (const auto& c : cases) {
        TempDir t;
        Store store;
        store.add(Tier::Free, files);
        std::vector<Progress> seen;
        sync::PrefetchBlobs prefetch = [&](const Wanted& wanted, const Arrived& arrived,
                                           std::stop_token) {
            ASSERT_EQ(wanted.size(), 4u);
            for (std::size_t i = wanted.size(); i-- > 0;) {
                EXPECT_EQ(wanted[i].tier, Tier::Free);
                for (const auto& [content, a] : c.arrivals)
                    if (sha256_hex(content) == wanted[i].sha256)
                        arrived(i, a);
            }
        };
        auto r = sync::apply(
            t.path(), checked_of(m, t.path()), store.fetch(),
            [&](const Progress& p) { seen.push_back(p); }, prefetch);
        std::vector<std::string> want_calls;
        for (const auto& content : c.fetched)
            want_calls.push_back(sha256_hex(content));
        EXPECT_EQ(store.calls, want_calls) << c.what;
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
            EXPECT_FALSE(fs::exists(t / "A")) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        for (const auto& [p, content] : files)
            EXPECT_EQ(read_file(t / "A" / p), content) << c.what;
        // One report at the start and one per file, the last with the totals.
        ASSERT_EQ(seen.size(), 5u) << c.what;
        EXPECT_EQ(seen.back(), (Progress{"A", 4, 4, 14, 14})) << c.what;
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].files_done, i) << c.what;
    }
}

// An update that does not fit on the disk: the message names the addon and the file that did not
// fit, the addons stay whole, and the disk is given back as it was for the game's own files.
TEST(Sync, UpdateThatDoesNotFitGivesTheDiskBack) {
    lantern_testing::SmallDisk disk(4 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    auto files = [](char tag, int count) {
        Files out;
        for (int i = 0; i < count; ++i)
            out[fmt::format("Data/File_{:02}.lua", i)] =
                std::string(64 * 1024, tag) + std::to_string(i);
        return out;
    };
    const Files a1 = files('a', 16), b1 = files('b', 16), a2 = files('A', 16), b2 = files('B', 48);
    Store store;
    for (const auto& f : {a1, b1, a2, b2})
        store.add(Tier::Free, f);
    auto v1 = release("r1", {{"A", {Tier::Free, a1}}, {"B", {Tier::Free, b1}}});
    auto v2 = release("r2", {{"A", {Tier::Free, a2}}, {"B", {Tier::Free, b2}}});
    auto files_of = [](const fs::path& dir) {
        Files out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file())
                out[fs::relative(e.path(), dir).string()] = read_file(e.path());
        }
        return out;
    };
    auto nothing = [](const Progress&) {};
    ASSERT_TRUE(sync::apply(disk.path(), checked_of(v1, disk.path()), store.fetch(), nothing));
    const auto free_before = disk.free_bytes();

    auto r = sync::apply(disk.path(), checked_of(v2, disk.path()), store.fetch(), nothing);
    ASSERT_FALSE(r);
    const std::string staged_b =
        "B: " + (disk / ".reruzaded-staging" / "B").string() + "/Data/File_";
    EXPECT_TRUE(r.error().starts_with(staged_b) &&
                r.error().ends_with(".lua: No space left on device (os error 28)"))
        << r.error();
    EXPECT_EQ(files_of(disk / "A"), a2);
    EXPECT_EQ(files_of(disk / "B"), b1);
    EXPECT_TRUE(fs::is_empty(disk / ".reruzaded-staging"));
    EXPECT_EQ(disk.free_bytes(), free_before);

    disk.resize(8 << 20);
    ASSERT_TRUE(sync::apply(disk.path(), checked_of(v2, disk.path()), store.fetch(), nothing));
    EXPECT_EQ(files_of(disk / "B"), b2);
    EXPECT_TRUE(fs::is_empty(disk / ".reruzaded-staging"));
}

// The downloads ahead cover the whole plan at once, in the order the installs take the files,
// and may finish a later addon's files first: the installs still go in plan order, each taking
// its own files, and the reports are exactly those of a sequential install. Small files handed
// over are all held until their addon takes them.
TEST(Sync, DownloadsAheadCoverThePlanAndReportLikeSequential) {
    const Files a = {{"a1.lua", "a1"}, {"a2.lua", "a22"}, {"a3.lua", "a333"}};
    const Files b = {{"b1.lua", "b1"}, {"b2.lua", "b22"}, {"b3.lua", "b333"}, {"b4.lua", "b4444"}};
    const Files c = {{"c1.lua", "c1"}};
    auto m = release("r1", {{"A", {Tier::Free, a}}, {"B", {Tier::Pro, b}}, {"C", {Tier::Free, c}}});
    auto stored = [&] {
        Store s;
        s.add(Tier::Free, a);
        s.add(Tier::Pro, b);
        s.add(Tier::Free, c);
        return s;
    };

    // The reference: one file after another.
    TempDir seq_dir;
    Store seq = stored();
    std::vector<Progress> sequential;
    ASSERT_TRUE(sync::apply(seq_dir.path(), checked_of(m, seq_dir.path()), seq.fetch(),
                            [&](const Progress& p) { sequential.push_back(p); }));
    ASSERT_EQ(sequential.size(), 3u + 8u);

    struct Case {
        const char* what;
        bool bytes;                       // the bytes are handed over (else: left to the fetch)
        std::vector<std::size_t> fetched; // indices the fetch is then asked for
    };
    // Arrivals come last file first, so all of them are in before the first install takes one.
    const std::vector<Case> cases = {
        {"cached ahead", false, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"handed over", true, {}},
    };
    for (const auto& k : cases) {
        TempDir t;
        Store store = stored();
        Wanted asked;
        sync::PrefetchBlobs prefetch = [&](const Wanted& wanted, const Arrived& arrived,
                                           std::stop_token) {
            asked = wanted;
            for (std::size_t i = wanted.size(); i-- > 0;) {
                const std::string& bytes = store.blobs.at({wanted[i].tier, wanted[i].sha256});
                arrived(i, k.bytes ? sync::Arrival(bytes) : sync::Arrival(std::nullopt));
            }
        };
        std::vector<Progress> seen;
        auto r = sync::apply(
            t.path(), checked_of(m, t.path()), store.fetch(),
            [&](const Progress& p) { seen.push_back(p); }, prefetch);
        ASSERT_TRUE(r) << k.what << ": " << r.error();
        EXPECT_EQ(seen, sequential) << k.what;
        // Plan order, and path order within an addon, each with its addon's tier and its size.
        Wanted want;
        for (const auto& [files, tier] :
             {std::pair{&a, Tier::Free}, std::pair{&b, Tier::Pro}, std::pair{&c, Tier::Free}})
            for (const auto& [p, content] : *files)
                want.push_back({tier, sha256_hex(content), content.size()});
        EXPECT_EQ(asked, want) << k.what;
        std::vector<std::string> want_calls;
        for (std::size_t i : k.fetched)
            want_calls.push_back(want[i].sha256);
        EXPECT_EQ(store.calls, want_calls) << k.what;
        for (const auto& [name, files] :
             {std::pair{"A", &a}, std::pair{"B", &b}, std::pair{"C", &c}})
            for (const auto& [p, content] : *files)
                EXPECT_EQ(read_file(t / name / p), content) << k.what;
    }
}

// What the installs hold of the bytes handed over is bounded in bytes, not in files: beyond the
// bound they are dropped and fetched again by the install, and the dropped ones still install.
TEST(Sync, BytesHeldAheadAreBoundedInBytes) {
    constexpr std::size_t size = sync::held_bytes_ahead / 4 + 1; // four do not fit, three do
    Files a;
    for (char c = '0'; c < '6'; ++c)
        a[fmt::format("f{}.bin", c)] = std::string(size, c);
    auto m = release("r1", {{"A", {Tier::Free, a}}});
    TempDir t;
    Store store;
    store.add(Tier::Free, a);
    sync::PrefetchBlobs prefetch = [&](const Wanted& wanted, const Arrived& arrived,
                                       std::stop_token) {
        // Last file first: all have arrived before the install takes one.
        for (std::size_t i = wanted.size(); i-- > 0;)
            arrived(i, sync::Arrival(store.blobs.at({wanted[i].tier, wanted[i].sha256})));
    };
    auto r = sync::apply(
        t.path(), checked_of(m, t.path()), store.fetch(), [](const Progress&) {}, prefetch);
    ASSERT_TRUE(r) << r.error();
    // f5, f4 and f3 were held; f2, f1 and f0 are fetched by the install.
    EXPECT_EQ(store.calls,
              (std::vector<std::string>{sha256_hex(a.at("f0.bin")), sha256_hex(a.at("f1.bin")),
                                        sha256_hex(a.at("f2.bin"))}));
    for (const auto& [p, content] : a)
        EXPECT_EQ(read_file(t / "A" / p), content) << p;
}

// A failed install stops the downloads still running for the addons after it before apply
// returns, and nothing of those addons is fetched or installed.
TEST(Sync, FailedInstallStopsTheDownloadsAhead) {
    const Files a = {{"a1.lua", "a1"}, {"a2.lua", "a22"}};
    const Files b = {{"b1.lua", "b1"}};
    auto m = release("r1", {{"A", {Tier::Free, a}}, {"B", {Tier::Free, b}}});
    TempDir t;
    Store store;
    store.add(Tier::Free, a);
    store.add(Tier::Free, b);
    std::mutex lock;
    std::condition_variable_any woken;
    bool stopped = false;
    sync::PrefetchBlobs prefetch = [&](const Wanted& wanted, const Arrived& arrived,
                                       std::stop_token stop) {
        ASSERT_EQ(wanted.size(), 3u);
        arrived(0, std::optional<std::string>());
        arrived(1, std::unexpected(std::string("HTTP 500")));
        // B's download stalls until the batch is told to stop.
        std::unique_lock guard(lock);
        stopped = woken.wait_for(guard, stop, std::chrono::seconds(20), [] { return false; }) ||
                  stop.stop_requested();
    };
    std::vector<Progress> seen;
    auto r = sync::apply(
        t.path(), checked_of(m, t.path()), store.fetch(),
        [&](const Progress& p) { seen.push_back(p); }, prefetch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A: could not download a2.lua: HTTP 500");
    EXPECT_TRUE(stopped); // set by the batch's thread, which has ended
    EXPECT_EQ(store.calls, (std::vector<std::string>{sha256_hex("a1")}));
    EXPECT_EQ(seen, (std::vector<Progress>{{"A", 0, 3, 0, 7}, {"A", 1, 3, 2, 7}}));
    EXPECT_FALSE(fs::exists(t / "A"));
    EXPECT_FALSE(fs::exists(t / "B"));
}
