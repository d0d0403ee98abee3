// Installs onto a disk that fills up: a failed install gives back every byte it took, keeps each
// addon whole, and succeeds once there is room. And onto a disk whose writes fail only when they
// are written back: the install hears of it before the live folder is touched.
#include "qv_release/install.hpp"

#include "lantern_testing/small_disk.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "release_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>

using namespace qv_release;
using namespace release_fixture;
using lantern_testing::FailingDisk;
using lantern_testing::SmallDisk;
using qv_auction_ingest::signing::sha256_hex;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::size_t piece = 64 * 1024;

// `count` files of 64 KiB in a few folders, distinct for each tag.
Files pieces(const std::string& tag, int count) {
    Files out;
    for (int i = 0; i < count; ++i)
        out[fmt::format("Data/Part{}/File_{:02}.lua", i / 8, i)] =
            std::string(piece, static_cast<char>('a' + i % 26)) + tag + std::to_string(i);
    out[tag.substr(0, 1) + ".toc"] = "## " + tag;
    return out;
}

struct Release {
    ReleaseManifest manifest;
    std::map<std::string, std::string> blobs;
    std::map<std::string, Files> files;

    explicit Release(std::map<std::string, Files> addons) : files(std::move(addons)) {
        for (const auto& [name, f] : files) {
            manifest.addons[name] = release_of(f);
            for (const auto& [p, c] : f)
                blobs[sha256_hex(c)] = c;
        }
    }
};

const std::string no_space = ": No space left on device (os error 28)";

} // namespace

TEST(FullDisk, FailedUpdateGivesBackItsSpaceAndSucceedsWhenThereIsRoom) {
    SmallDisk disk(4 * MiB);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    const fs::path root = disk.path();
    const Release v1({{"A", pieces("A1", 16)}, {"B", pieces("B1", 16)}});
    // A changes every file and keeps its size; B grows to three times the room left.
    const Release v2({{"A", pieces("A2", 16)}, {"B", pieces("B2", 48)}});
    ASSERT_TRUE(apply_release(root, v1.manifest, v1.blobs));
    const std::uint64_t free_before = disk.free_bytes();

    auto failed = apply_release(root, v2.manifest, v2.blobs);
    ASSERT_FALSE(failed);
    // The file being written when the disk ran out, in B's new folder.
    const std::string new_b = (root / ".reruzaded-staging" / "B").string() + "/";
    ASSERT_TRUE(failed.error().starts_with(new_b) && failed.error().ends_with(no_space))
        << failed.error();
    const std::string rel =
        failed.error().substr(new_b.size(), failed.error().size() - new_b.size() - no_space.size());
    EXPECT_TRUE(v2.files.at("B").contains(rel)) << rel;
    // A is whole-new, B whole-old, and the partial folder is gone with every byte it took.
    EXPECT_EQ(files_in(root / "A"), v2.files.at("A"));
    EXPECT_EQ(files_in(root / "B"), v1.files.at("B"));
    EXPECT_TRUE(fs::is_empty(root / ".reruzaded-staging"));
    EXPECT_EQ(disk.free_bytes(), free_before);

    disk.resize(8 * MiB);
    ASSERT_TRUE(apply_release(root, v2.manifest, v2.blobs));
    EXPECT_EQ(files_in(root / "A"), v2.files.at("A"));
    EXPECT_EQ(files_in(root / "B"), v2.files.at("B"));
    EXPECT_TRUE(fs::is_empty(root / ".reruzaded-staging"));
}

TEST(FullDisk, FailedFreshInstallGivesBackItsSpaceAndSucceedsWhenThereIsRoom) {
    SmallDisk disk(1 * MiB);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    const fs::path root = disk.path();
    const Release release({{"C", pieces("C1", 32)}});
    const std::uint64_t free_before = disk.free_bytes();

    auto failed = apply_release(root, release.manifest, release.blobs);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with((root / ".reruzaded-staging" / "C").string() + "/") &&
                failed.error().ends_with(no_space))
        << failed.error();
    EXPECT_FALSE(fs::exists(root / "C"));
    EXPECT_TRUE(fs::is_empty(root / ".reruzaded-staging"));
    EXPECT_EQ(disk.free_bytes(), free_before);

    disk.resize(4 * MiB);
    ASSERT_TRUE(apply_release(root, release.manifest, release.blobs));
    EXPECT_EQ(files_in(root / "C"), release.files.at("C"));
    EXPECT_TRUE(fs::is_empty(root / ".reruzaded-staging"));
}

// Drops the system's clean cached pages and idle files, as it does under memory pressure.
void drop_caches() {
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

TEST(FailingDisk, WriteBackErrorNamesTheFileAndLeavesTheLiveFolder) {
    // What happens on the machine after the new folder's files were written and before the
    // install waits for them: the failure must reach the install all the same.
    const struct {
        const char* what;
        bool sync_disk;   // another program flushes the whole disk (`sync -f`)
        bool drop_caches; // the system reclaims the cached pages and idle files
    } cases[] = {
        {"nothing", false, false},
        {"another program's sync of the disk", true, false},
        {"memory reclaimed", false, true},
        {"a sync of the disk, then memory reclaimed", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 8 MiB hold the file system's own blocks, its journal and the first release, not the
        // second.
        FailingDisk disk(8 * MiB, 64 * MiB);
        if (!disk.mounted())
            GTEST_SKIP() << disk.skip_reason();
        const fs::path root = disk.path();
        Release v1({{"A", pieces("A1", 16)}});
        // More files than an install keeps open at once: some are waited for while the rest are
        // written.
        Release v2({{"A", pieces("A2", 300)}});
        for (auto* r : {&v1, &v2})
            r->manifest.addons["A"].preserve = {"Saved.lua"};
        ASSERT_TRUE(apply_release(root, v1.manifest, v1.blobs));
        lantern_testing::write_file(root / "A" / "Saved.lua", "the player's settings");
        ASSERT_EQ(::system(fmt::format("sync -f '{}'", root.string()).c_str()), 0);
        Files before = v1.files.at("A");
        before["Saved.lua"] = "the player's settings";

        bool interrupted = false;
        install::set_step_hook([&](install::Step step, const fs::path&) {
            if (step != install::Step::FlushFile || std::exchange(interrupted, true))
                return 0;
            if (c.sync_disk)
                (void)::system(
                    fmt::format("sync -f '{}' 2>/dev/null", root.string()).c_str());
            if (c.drop_caches)
                drop_caches();
            return 0;
        });
        auto failed = apply_release(root, v2.manifest, v2.blobs);
        install::set_step_hook(nullptr);
        ASSERT_TRUE(interrupted);
        ASSERT_FALSE(failed);
        // The failure names what the new folder was writing: a file whose flush reported it, or,
        // once the file system has gone read-only over its failed journal, the file or folder
        // being made at that moment.
        const std::string new_a = (root / ".reruzaded-staging" / "A").string() + "/";
        ASSERT_TRUE(failed.error().starts_with(new_a)) << failed.error();
        const auto colon = failed.error().find(": ", new_a.size());
        ASSERT_NE(colon, std::string::npos) << failed.error();
        const std::string named = failed.error().substr(new_a.size(), colon - new_a.size());
        const bool in_release = std::ranges::any_of(v2.files.at("A"), [&](const auto& file) {
            return file.first == named || file.first.starts_with(named + "/");
        });
        EXPECT_TRUE(in_release) << failed.error();

        // The previous version stays whole with the player's file, on the disk and not only in
        // memory, and a check of the folder still sees the release to install.
        drop_caches();
        EXPECT_EQ(files_in(root / "A"), before);
        auto installed = install::hash_installed(root, {"A"});
        ASSERT_TRUE(installed) << installed.error().text();
        auto again = plan::plan(v2.manifest, *installed);
        ASSERT_TRUE(again);
        ASSERT_EQ(again->addons.size(), 1u);
        EXPECT_FALSE(again->addons[0].state.up_to_date());
    }
}
