/*
 * Checks how addon folders are listed, how the source manifest is read and how both are turned
 * into an unsigned local release. Each folder test lays out real files and links in a temporary
 * directory, walks it and compares relative paths in order. collect_release and
 * install::hash_installed go through the same walk, so the link cases are put to them too and must
 * give the same outcome. Error texts are mostly compared in full, since they have to name the path
 * at fault.
 */
#include "qv_release/source.hpp"

#include "qv_release/install.hpp"

#include "lantern_testing/temp_dir.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <gtest/gtest.h>

using namespace qv_release;
using lantern_testing::TempDir;
using lantern_testing::write_file;
namespace fs = std::filesystem;
using qv_auction_ingest::signing::sha256_hex;

namespace {

// A refused text marks the test as failed and gives an empty manifest, so the caller still runs
// on.
SourceManifest manifest_of(std::string_view text) {
    auto m = SourceManifest::parse(text);
    EXPECT_TRUE(m) << text << (m ? "" : " -> " + m.error().text());
    return m ? *m : SourceManifest{};
}

// Keeps the relative path of each entry and drops the second half, the path on disk.
std::vector<std::string> names(const std::vector<WalkEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.first);
    return out;
}

} // namespace

// The extension is compared without regard to case and has to match whole, so x.luac fails. A name
// starting with LICENSE in any case passes whatever its extension, which is why License.md ships
// and README.md does not. The test looks at the last part of the path, as Sub/LICENSE-MIT shows.
TEST(Source, ShippableFilter) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"LICENSE", true},    {"License.md", true}, {"licenses", true},
                 {"LICENS", false},    {"Foo.LUA", true},    {"Art/Icon.BLP", true},
                 {".lua", true},       {"a.toc", true},      {"b.tga", true},
                 {".DS_Store", false}, {"README.md", false}, {"lua", false},
                 {"Sub/", false},      {"x.luac", false},    {"Sub/LICENSE-MIT", true}};
    for (auto c : cases)
        EXPECT_EQ(source::is_shippable(c.name), c.ok) << c.name;
}

TEST(Source, WalkOrdersByBytesAndDescendsWhereTheFolderSorts) {
    TempDir t;
    // Upper case sorts before lower case by bytes. Sub has to come between Sua.lua and Sz.lua with
    // its contents in place, not before or after the plain files.
    for (const char* f : {"b.lua", "B.lua", "Sub/z.lua", "Sub/a.lua", "Sua.lua", "Sz.lua"}) {
        write_file(t / "A" / f, "x");
    }
    fs::create_directories(t / "Other");
    write_file(t / "Other" / "linked.lua", "y");
    fs::create_directory_symlink(t / "Other", t / "A" / "Link");
    // A link with no target is still listed, as a file; it fails only when something reads it.
    fs::create_symlink(t / "nowhere", t / "A" / "broken.lua");
    write_file(t / "A" / "\xff.lua", "z");
    // A sequence cut short is one replacement, as everywhere else text is decoded.
    write_file(t / "A" / "\xF0\x9F\x98.lua", "z");
    auto list = source::walk_files(t / "A");
    ASSERT_TRUE(list);
    // The contents of a linked folder appear under the name of the link. The two undecodable names
    // both become U+FFFD plus .lua, and both stay in the list even though their texts are now
    // equal.
    EXPECT_EQ(names(*list), (std::vector<std::string>{"B.lua", "Link/linked.lua", "Sua.lua",
                                                      "Sub/a.lua", "Sub/z.lua", "Sz.lua", "b.lua",
                                                      "broken.lua", "\xEF\xBF\xBD.lua",
                                                      "\xEF\xBF\xBD.lua"}));
    EXPECT_EQ(list->front().second, t / "A" / "B.lua");
    // A folder that does not exist is an error, not an empty list.
    EXPECT_FALSE(source::walk_files(t / "missing"));
}

// Following such a link would never end, so the walk has to fail and say which link to remove.
TEST(Source, FolderLinkBackIntoTheWalkFailsNamingTheLink) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> links; // (link in A, target under t)
        const char* named;                                      // the link the error names
    };
    // With two links at fault, the first in walk order is named. In the last case the link lies
    // outside A, but it is named by the path the walk took: A/Out leads to Other, and Other/in
    // leads back to A.
    const std::vector<Case> cases = {
        {{{"self", "A"}}, "A/self"},
        {{{"l1", "A"}, {"l2", "A"}}, "A/l1"},
        {{{"Sub/Deep/up", "A/Sub"}}, "A/Sub/Deep/up"},
        {{{"Sub/top", "A"}}, "A/Sub/top"},
        // Through a folder outside A that leads back in.
        {{{"Out", "Other"}, {"../Other/in", "A"}}, "A/Out/in"},
    };
    for (const auto& c : cases) {
        TempDir t;
        write_file(t / "A" / "a.lua", "x");
        // Sub/Deep must exist before the links are made, because one of them is placed inside it.
        write_file(t / "A" / "Sub" / "Deep" / "d.lua", "x");
        fs::create_directories(t / "Other");
        // Normalising turns A/../Other/in into Other/in, which is how one case places a link
        // outside A.
        for (const auto& [link, target] : c.links)
            fs::create_directory_symlink(t / target, (t / "A" / link).lexically_normal());
        auto list = source::walk_files(t / "A");
        ASSERT_FALSE(list) << c.named;
        EXPECT_EQ(list.error().code, std::errc::too_many_symbolic_link_levels);
        // The space after the path makes sure the name ends there; a longer path starting the same
        // way would not match.
        EXPECT_NE(list.error().text().find("folder link " + (t / c.named).string() + " "),
                  std::string::npos)
            << list.error().text();

        // The local release and the installed-files listing use the same walk.
        auto m = manifest_of(R"({"interface":1,"addons":[{"name":"A","source":"built"}]})");
        auto r = source::collect_release(m, t / "ws", {t.path()}, "local", "local", 0);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("folder link " + (t / c.named).string()),
                  std::string::npos)
            << r.error().text();
    }

    // Two links to one folder that is not above them are no cycle: both are walked.
    TempDir t;
    // Only a link to a folder the walk is currently inside counts as a cycle. A check for folders
    // seen before would wrongly refuse or skip L2.
    write_file(t / "Other" / "o.lua", "x");
    fs::create_directories(t / "A");
    fs::create_directory_symlink(t / "Other", t / "A" / "L1");
    fs::create_directory_symlink(t / "Other", t / "A" / "L2");
    auto list = source::walk_files(t / "A");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(names(*list), (std::vector<std::string>{"L1/o.lua", "L2/o.lua"}));
}

// A ladder of diamonds: each rung's folder holds two links to the next rung, the last holds one
// file, so the file is reached along 2^rungs paths without any link leading back. A short ladder
// is walked along every path, as the game sees it; a long one stops at the walk's bound instead
// of doubling its work with every rung.
TEST(Source, FolderLinkLaddersAreWalkedWithinABound) {
    // One rung gives 2 paths and four give 16. Eighteen would give 2^18 = 262144, well over the
    // bound of 100000 entries.
    struct Case {
        int rungs;
        std::size_t paths; // 0: the walk stops at its bound
    } cases[] = {{1, 2}, {4, 16}, {18, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rungs);
        TempDir t;
        auto rung = [&](int i) { return t / fmt::format("Rung{}", i); };
        write_file(rung(c.rungs) / "end.lua", "x");
        for (int i = 0; i < c.rungs; ++i) {
            fs::create_directories(rung(i));
            // The next rung may not exist yet; a symbolic link can be made before its target, and
            // the next turn of the loop creates it.
            fs::create_directory_symlink(rung(i + 1), rung(i) / "a");
            fs::create_directory_symlink(rung(i + 1), rung(i) / "b");
        }
        // Makes the addon folder itself a link, so the walk also has to accept a link as its
        // starting point.
        fs::create_directory_symlink(rung(0), t / "A");
        auto list = source::walk_files(t / "A");
        auto installed = install::hash_installed(t.path(), {"A"});
        auto m = manifest_of(R"({"interface":1,"addons":[{"name":"A","source":"built"}]})");
        auto collected = source::collect_release(m, t / "ws", {t.path()}, "local", "local", 0);
        if (c.paths) {
            ASSERT_TRUE(list) << list.error().text();
            ASSERT_EQ(list->size(), c.paths);
            std::string first, last;
            // With four rungs the list runs from a/a/a/a/end.lua to b/b/b/b/end.lua.
            for (int i = 0; i < c.rungs; ++i) {
                first += "a/";
                last += "b/";
            }
            EXPECT_EQ(list->front().first, first + "end.lua");
            EXPECT_EQ(list->back().first, last + "end.lua");
            ASSERT_TRUE(installed) << installed.error().text();
            EXPECT_EQ(installed->at("A").size(), c.paths);
            ASSERT_TRUE(collected) << collected.error().text();
            EXPECT_EQ(collected->manifest.addons.at("A").files.size(), c.paths);
            continue;
        }
        // Links that branch too much are reported with the same system error as a cycle; 40 is its
        // number on Linux. Each caller then puts its own prefix before this text.
        const std::string bound = "folder links lead to more than 100000 entries: Too many "
                                  "levels of symbolic links (os error 40)";
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().text(), bound);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().text(), (t / "A").string() + ": " + bound);
        ASSERT_FALSE(collected);
        EXPECT_EQ(collected.error().text(), "could not read " + (t / "A").string() + ": " + bound);
    }
}

// Unknown members are ignored, tier defaults to free, and the array form gives name, source,
// preserved files and tier in that order.
TEST(Source, ManifestReading) {
    auto m = manifest_of(
        R"({"interface":11507,"x":1,"addons":[{"name":"Reruzaded","source":"built"},)"
        R"({"name":"G","source":"generated","preserveFiles":["S.lua"],"tier":"pro"}]})");
    ASSERT_EQ(m.addons.size(), 2u);
    EXPECT_EQ(m.interface, 11507u);
    EXPECT_EQ(m.addons[0].tier, Tier::Free);
    EXPECT_EQ(m.addons[1].preserve_files, std::vector<std::string>{"S.lua"});
    EXPECT_EQ(m.addons[1].tier, Tier::Pro);
    EXPECT_EQ(manifest_of(R"([1,[["A","generated",[],"pro"]]])").addons[0].tier, Tier::Pro);

    // Optional members may be left out but not set to null. The number 4294967296 is 2^32, one
    // more than interface can hold, and the first text has a second document after a complete one.
    for (const char* bad : {
             R"({"interface":1,"addons":[]} {})",
             R"({"interface":-1,"addons":[]})",
             R"({"interface":1.5,"addons":[]})",
             R"({"interface":4294967296,"addons":[]})",
             R"({"interface":1,"interface":1,"addons":[]})",
             R"({"addons":[]})",
             R"({"interface":1,"addons":[{"name":"A","source":"b","tier":null}]})",
             R"({"interface":1,"addons":[{"name":"A","source":"b","preserveFiles":null}]})",
             R"({"interface":1,"addons":[{"name":"A"}]})",
         }) {
        auto r = SourceManifest::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, SourceError::Kind::Manifest);
        EXPECT_TRUE(r.error().text().starts_with("addons/manifest.json: ")) << r.error().text();
    }
}

TEST(Source, CollectReleaseFindsFoldersHashesAndDeduplicatesBlobs) {
    TempDir t;
    write_file(t / "ws" / "Gen" / "Gen.toc", "same");
    write_file(t / "ws" / "Built" / "wrong.lua", "generated addons are not looked up here");
    // Core lies under both built roots with different contents, so the result shows which root
    // won.
    write_file(t / "b1" / "Core" / "Core.lua", "core-first");
    write_file(t / "b1" / "Core" / "Sub" / "LICENSE", "same");
    write_file(t / "b2" / "Core" / "Core.lua", "core-second-root");
    write_file(t / "b2" / "Pro" / "Pro.lua", "same");
    // Only the exact word "generated" sends the lookup to the workspace. Any other source, even
    // with a capital G, is looked up under the built roots.
    write_file(t / "b2" / "Generated" / "G.lua", "capital G is a built addon");
    // A folder without files still counts as found and gives an addon with no files.
    fs::create_directories(t / "b1" / "Empty");
    auto m = manifest_of(R"({"interface":7,"addons":[
        {"name":"Gen","source":"generated"},
        {"name":"Core","source":"built","preserveFiles":["Saved.lua"]},
        {"name":"Pro","source":"built","tier":"pro"},
        {"name":"Generated","source":"Generated"},
        {"name":"Empty","source":"built"}]})");
    auto r = source::collect_release(m, t / "ws", {t / "b1", t / "b2"}, "local", "local", 0);
    ASSERT_TRUE(r) << r.error().text();
    const auto& rel = r->manifest;
    EXPECT_EQ(rel.contract, 2u);
    EXPECT_EQ(rel.channel, "local");
    EXPECT_EQ(rel.interface, 7u);
    EXPECT_TRUE(rel.signature_hex.empty());
    ASSERT_EQ(rel.addons.size(), 5u);
    // The first root in the list wins: "core-first" has 10 bytes, and nothing from b2/Core is
    // mixed in.
    EXPECT_EQ(rel.addons.at("Core").files.at("Core.lua"),
              (FileEntry{sha256_hex("core-first"), 10}));
    EXPECT_EQ(rel.addons.at("Core").files.at("Sub/LICENSE").sha256, sha256_hex("same"));
    EXPECT_EQ(rel.addons.at("Core").preserve, std::vector<std::string>{"Saved.lua"});
    EXPECT_TRUE(rel.addons.at("Empty").files.empty());
    EXPECT_EQ(rel.addons.at("Pro").tier, Tier::Pro);

    // "same" appears three times: twice free (one blob, the first path met) and once pro.
    std::vector<std::tuple<Tier, std::string, fs::path>> blobs;
    for (const auto& b : r->blobs)
        blobs.emplace_back(b.tier, b.sha256, b.path);
    // Five files give four blobs. The free tier has three distinct contents, "same", "core-first"
    // and the text of G.lua, and the pro tier has "same" once more, since blobs are not shared
    // between tiers.
    ASSERT_EQ(blobs.size(), 4u);
    for (std::size_t i = 1; i < blobs.size(); ++i) {
        // Strictly rising pairs of tier and digest prove the order and also that no pair occurs
        // twice.
        EXPECT_LT(std::tie(std::get<0>(blobs[i - 1]), std::get<1>(blobs[i - 1])),
                  std::tie(std::get<0>(blobs[i]), std::get<1>(blobs[i])));
    }
    auto find = [&](Tier tier, const std::string& digest) -> fs::path {
        for (auto& [bt, d, p] : blobs) {
            if (bt == tier && d == digest)
                return p;
        }
        return {};
    };
    // Gen comes before Core in the source manifest, so its file is the first one met with this
    // content; by name Core would have come first.
    EXPECT_EQ(find(Tier::Free, sha256_hex("same")), t / "ws" / "Gen" / "Gen.toc");
    EXPECT_EQ(find(Tier::Pro, sha256_hex("same")), t / "b2" / "Pro" / "Pro.lua");
}

TEST(Source, CollectReleaseRefusals) {
    TempDir t;
    // One file that may not ship stops the whole release, even deep inside a folder; it is not
    // skipped quietly.
    write_file(t / "b" / "Core" / "Art" / ".DS_Store", "x");
    // Gen exists only under the built root, so asking for it as "generated" must fail. The call
    // after the loop tries the reverse: the folder is in the workspace, but the source is "built"
    // and there are no built roots.
    write_file(t / "b" / "Gen" / "Gen.lua", "x");
    struct Case {
        const char* manifest;
        std::string text;
    } cases[] = {
        {R"({"interface":1,"addons":[{"name":"Core","source":"built"}]})",
         "Core/Art/.DS_Store is not a shippable file (.toc .lua .tga .blp LICENSE*)"},
        {R"({"interface":1,"addons":[{"name":"Gen","source":"generated"}]})",
         "addon Gen was not found under any built or generated root"},
        {R"({"interface":1,"addons":[{"name":"Nope","source":"built"}]})",
         "addon Nope was not found under any built or generated root"},
    };
    for (const auto& c : cases) {
        auto r = source::collect_release(manifest_of(c.manifest), t / "ws", {t / "b"}, "local",
                                         "local", 0);
        ASSERT_FALSE(r) << c.manifest;
        EXPECT_EQ(r.error().text(), c.text);
    }
    auto none = source::collect_release(
        manifest_of(R"({"interface":1,"addons":[{"name":"Gen","source":"built"}]})"), t / "b", {},
        "local", "local", 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, SourceError::Kind::NotFound);
}

TEST(Source, UnreadableFileNamesItsPath) {
    TempDir t;
    fs::create_directories(t / "b" / "Core");
    fs::create_symlink(t / "gone.lua", t / "b" / "Core" / "Core.lua"); // listed, cannot be read
    auto r = source::collect_release(
        manifest_of(R"({"interface":1,"addons":[{"name":"Core","source":"built"}]})"), t / "ws",
        {t / "b"}, "local", "local", 0);
    ASSERT_FALSE(r);
    // The message gives the full path on disk, whereas the refusal of a file that may not ship
    // gives the path within the release. Error 2 is the system's number for a missing file, here
    // the target of the link.
    EXPECT_EQ(r.error().text(), "could not read " + (t / "b" / "Core" / "Core.lua").string() +
                                    ": No such file or directory (os error 2)");
}
