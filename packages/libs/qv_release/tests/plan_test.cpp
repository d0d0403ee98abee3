/*
 * Tests how a release and a record of the installed files become a plan of downloads and removals
 * for each addon. plan_of runs plan::plan on a manifest built by release_of, and the results are
 * compared as JSON rows or as totals. The installed side maps addon names to paths and hashes,
 * where a missing addon and an empty one mean different things. The last tests cover releases for
 * which no plan may be made.
 */
#include "qv_release/plan.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qv_release;

namespace {

const std::string ha(64, 'a'), hb(64, 'b'), hc(64, 'c');

// Sets only the contract and the addons. Planning needs no signature, so the other members keep
// their defaults.
ReleaseManifest release_of(std::map<std::string, AddonRelease> addons) {
    ReleaseManifest m;
    m.contract = 2;
    m.addons = std::move(addons);
    return m;
}

// On an error the failure is recorded and an empty plan returned, so callers that index into
// addons must check the size first or be sure of a row.
Plan plan_of(const ReleaseManifest& m, const Installed& installed) {
    auto p = plan::plan(m, installed);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : Plan{};
}

} // namespace

// Saved.lua is in the release and preserved, while Notes.txt is only preserved. A preserved file
// that is installed stays whatever its hash, as with hc against hb, but a missing one is
// downloaded. Paths and hashes are compared exactly: core.lua is not Core.lua, and "aa" does not
// match "AA".
TEST(Plan, RowStates) {
    AddonRelease core{Tier::Free,
                      {"Saved.lua", "Notes.txt"},
                      {{"Core.lua", {ha, 7}}, {"Saved.lua", {hb, 5}}, {"UPPER.lua", {"AA", 1}}}};
    struct Case {
        std::string name;
        std::optional<InstalledFiles> installed;
        std::string json;
    } cases[] = {
        {"missing folder is fresh", std::nullopt,
         R"({"name":"A","tier":"free","state":"change","download":{"Core.lua":{"sha256":")" + ha +
             R"(","bytes":7},"Saved.lua":{"sha256":")" + hb +
             R"(","bytes":5},"UPPER.lua":{"sha256":"AA","bytes":1}},"remove":[],"fresh":true})"},
        {"empty folder downloads everything, not fresh", InstalledFiles{},
         R"({"name":"A","tier":"free","state":"change","download":{"Core.lua":{"sha256":")" + ha +
             R"(","bytes":7},"Saved.lua":{"sha256":")" + hb +
             R"(","bytes":5},"UPPER.lua":{"sha256":"AA","bytes":1}},"remove":[],"fresh":false})"},
        {"current and preserved stay; upper-case release hash never matches; extras go",
         InstalledFiles{{"Core.lua", ha},
                        {"Saved.lua", hc},
                        {"Notes.txt", hc},
                        {"UPPER.lua", "aa"},
                        {"core.lua", ha},
                        {".DS_Store", hc}},
         R"({"name":"A","tier":"free","state":"change","download":)"
         R"({"UPPER.lua":{"sha256":"AA","bytes":1}},"remove":[".DS_Store","core.lua"],)"
         R"("fresh":false})"},
        {"changed file is downloaded again",
         InstalledFiles{{"Core.lua", hb}, {"Saved.lua", hb}, {"UPPER.lua", "AA"}},
         R"({"name":"A","tier":"free","state":"change","download":{"Core.lua":{"sha256":")" + ha +
             R"(","bytes":7}},"remove":[],"fresh":false})"},
        {"paths that share a beginning with release paths are other files",
         InstalledFiles{{"Core", ha},
                        {"Core.lua", ha},
                        {"Core.lua.bak", ha},
                        {"Saved.lua", hb},
                        {"UPPER.lua", "AA"},
                        {"zz/a", ha},
                        {"zz/b", ha}},
         R"({"name":"A","tier":"free","state":"change","download":{},)"
         R"("remove":["Core","Core.lua.bak","zz/a","zz/b"],"fresh":false})"},
        {"all current", InstalledFiles{{"Core.lua", ha}, {"Saved.lua", hc}, {"UPPER.lua", "AA"}},
         R"({"name":"A","tier":"free","state":"upToDate"})"},
    };
    for (const auto& c : cases) {
        Installed installed;
        // Without a value the addon gets no entry at all, which is what makes it fresh. An empty
        // entry stands for a folder that exists.
        if (c.installed)
            installed["A"] = *c.installed;
        installed["NotInRelease"] = {{"x.lua", ha}};
        Plan p = plan_of(release_of({{"A", core}}), installed);
        std::string text = plan::to_json(p);
        // Cuts out the single row: the opening {"addons":[ is 11 characters long, and the row ends
        // before the totals. The comparison also shows that NotInRelease, which is installed but
        // not released, gets no row and no removals.
        EXPECT_EQ(text.substr(11, text.rfind("],\"downloadBytes\"") - 11), c.json) << c.name;
    }
}

TEST(Plan, EmptyReleasesAndTotals) {
    EXPECT_EQ(plan::to_json(plan_of(release_of({}), {{"A", {}}})),
              R"({"addons":[],"downloadBytes":0,"downloadFiles":0})");
    // No files: fresh when missing, up to date when the folder exists and is empty.
    auto empty = release_of({{"E", AddonRelease{Tier::Pro, {}, {}}}});
    EXPECT_EQ(plan::to_json(plan_of(empty, {})),
              R"({"addons":[{"name":"E","tier":"pro","state":"change","download":{},)"
              R"("remove":[],"fresh":true}],"downloadBytes":0,"downloadFiles":0})");
    EXPECT_TRUE(plan_of(empty, {{"E", {}}}).addons[0].state.up_to_date());

    // Z is given before B to show that the rows come out sorted. The totals span both addons: 7 +
    // 5 + 3 = 15 bytes in 3 files.
    auto two = release_of({{"Z", AddonRelease{Tier::Free, {}, {{"a", {ha, 7}}, {"b", {hb, 5}}}}},
                           {"B", AddonRelease{Tier::Pro, {}, {{"c", {hc, 3}}}}}});
    Plan p = plan_of(two, {});
    EXPECT_EQ(p.download_bytes, 15u);
    EXPECT_EQ(p.download_files, 3u);
    ASSERT_EQ(p.addons.size(), 2u);
    EXPECT_EQ(p.addons[0].name, "B"); // byte order of the names
    EXPECT_EQ(p.addons[1].name, "Z");
}

// Each size fits on its own, but the largest 64-bit value plus 1 would wrap to 0, and the plan
// would announce an empty download.
TEST(Plan, TotalsThatWouldWrapAreRefused) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    auto big = release_of({{"A", AddonRelease{Tier::Free, {}, {{"a", {ha, max}}}}},
                           {"B", AddonRelease{Tier::Free, {}, {{"b", {hb, 1}}}}}});
    EXPECT_FALSE(plan::plan(big, {}));
    // Right at the limit is fine.
    big.addons["B"].files["b"].bytes = 0;
    EXPECT_EQ(plan_of(big, {}).download_bytes, max);
}

// The addon is otherwise empty, so its name is the only reason to refuse. These manifests are
// built in code and never pass the reader, so the planner has to check names itself.
TEST(Plan, AddonNamesThatAreNotOneFolderAreRefused) {
    for (std::string name : {"..", ".", "", "a/b", ".reruzaded-staging", ".lantern-local"}) {
        auto p = plan::plan(release_of({{name, AddonRelease{}}}), {});
        ASSERT_FALSE(p) << name;
        EXPECT_NE(p.error().text().find(qv_core::json::quote(name)), std::string::npos);
    }
}
