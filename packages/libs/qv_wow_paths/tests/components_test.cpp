/*
 * Checks that paths are compared and split by component, then that links are resolved on disk.
 * Three tables of literal paths and expected answers would suit no disk state: only the spelling
 * counts for same_path, last_component and parent_of. The canonicalize test builds real files and
 * a link in a temporary folder.
 */
#include "qv_wow_paths/components.hpp"

#include "lantern_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using lantern_testing::TempDir;
using lantern_testing::write_file;
using namespace qv_wow_paths;

TEST(PathComponents, Equality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Repeated or trailing slashes and a later "." drop out, but a leading "." counts and ".." is
    // not folded. Letter case and bytes matter: the last row spells the same accented letter
    // precomposed and as a letter plus combining mark.
    const Case cases[] = {
        {"/g/_forever_", "/g/_forever_/", true},
        {"/g/_forever_", "/g//_forever_//", true},
        {"//g/./_forever_/.", "/g/_forever_", true},
        {"/g/_forever_", "/g/_Forever_", false},
        {"/g/_forever_", "/g/_forever_/..", false},
        {"/g/a/../b", "/g/b", false},
        {"a/b", "/a/b", false},
        {"./a", "a", false},
        {"a/./b", "a/b", true},
        {"", "", true},
        {"/", "//", true},
        {"/g/caf\xc3\xa9", "/g/cafe\xcc\x81", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(PathComponents, LastComponentAndParent) {
    struct Case {
        const char* path;
        std::optional<std::string> last;
        std::optional<std::string> parent;
    };
    // Only the root and the empty path have no parent; a lone relative name has an empty one.
    const Case cases[] = {
        {"/g/_forever_/", "_forever_", "/g"},
        {"/g//World of Warcraft.app//", "World of Warcraft.app", "/g"},
        {"/World of Warcraft.app", "World of Warcraft.app", "/"},
        {"/g/.", "g", "/"},
        {"/", std::nullopt, std::nullopt},
        {"//", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/g/..", std::nullopt, "/g"},
        {"..", std::nullopt, ""},
        {".", std::nullopt, ""},
        {"name", "name", ""},
        {"a//b/c", "c", "a//b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(last_component(c.path), c.last) << c.path;
        auto parent = parent_of(c.path);
        ASSERT_EQ(parent.has_value(), c.parent.has_value()) << c.path;
        if (parent) {
            // Compared as text, because fs::path equality would treat "a//b" and "a/b" as the
            // same.
            EXPECT_EQ(parent->native(), *c.parent) << c.path;
        }
    }
}

TEST(PathComponents, CanonicalizeResolvesLinksAndNamesTheMissingPath) {
    TempDir t;
    write_file(t / "real" / "file", "x");
    fs::create_directory_symlink(t / "real", t / "link");
    // The temporary folder may itself be reached through a link, so the expected path starts from
    // its resolved form.
    auto base = canonicalize(t.path());
    ASSERT_TRUE(base);
    auto got = canonicalize(t / "link" / "." / ".." / "link" / "file");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(same_path(*got, *base / "real" / "file"));

    auto missing = canonicalize(t / "link" / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code.value(), ENOENT);
    // The message must hold the path as the caller gave it, with "link" still unresolved.
    EXPECT_NE(missing.error().text().find((t / "link" / "gone").string()), std::string::npos);
}
