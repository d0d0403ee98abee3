/*
 * Checks the write, read and path functions against real files in temporary folders, and the two
 * functions that only compute paths against fixed tables. The write tests look at three things
 * after a call: the target's bytes, the error's text, and the names left in the folder, which
 * shows whether the temporary is gone. Failures are provoked with real obstacles, such as a folder
 * in the target's place or /proc, so the tests need a Linux-like system.
 */
#include "qv_wow_paths/paths.hpp"

#include "lantern_testing/fifo.hpp"
#include "lantern_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace fs = std::filesystem;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;
using namespace qv_wow_paths;

namespace {
// Lists hidden names too, so a forgotten temporary, whose name starts with a dot, makes the
// comparison fail. The set makes the folder's order irrelevant.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}
} // namespace

TEST(AtomicWrite, CreatesMissingParentsAndLeavesOnlyTheTarget) {
    TempDir t;
    auto target = t / "x" / "y" / "settings.json";
    ASSERT_TRUE(atomic_write_file(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(names_in(t / "x" / "y"), std::set<std::string>{"settings.json"});
}

TEST(AtomicWrite, OverwritesStaleTemporaryAndReplacesTarget) {
    TempDir t;
    write_file(t / "settings.json", "old");
    // Longer than the new contents on purpose: without truncation the target would read "newle
    // stale stale".
    write_file(t / ".settings.json.reruzaded-tmp", "stale stale stale");
    ASSERT_TRUE(atomic_write_file(t / "settings.json", "new"));
    EXPECT_EQ(read_file(t / "settings.json"), "new");
    EXPECT_EQ(names_in(t.path()), std::set<std::string>{"settings.json"});
}

TEST(AtomicWrite, TemporaryNameFallsBackToPayload) {
    EXPECT_EQ(temporary_sibling("/a/settings.json"), fs::path("/a/.settings.json.reruzaded-tmp"));
    // These two bytes are not valid UTF-8, so the name cannot be used in the temporary's.
    EXPECT_EQ(temporary_sibling("/a/\xff\xfe"), fs::path("/a/.payload.reruzaded-tmp"));
    EXPECT_EQ(temporary_sibling("/a/.."), fs::path("/a/.payload.reruzaded-tmp"));
    TempDir t;
    // The fallback touches the temporary's name alone; the target keeps its raw bytes.
    ASSERT_TRUE(atomic_write_file(t / "\xff\xfe", "bytes"));
    EXPECT_EQ(read_file(t / "\xff\xfe"), "bytes");
    EXPECT_FALSE(fs::exists(t / ".payload.reruzaded-tmp"));
}

TEST(AtomicWrite, FailedRenameKeepsTargetAndRemovesTemporary) {
    TempDir t;
    // A file cannot be renamed over a folder, so the call gets through writing and flushing and
    // fails at its last step, with a complete temporary to clean up.
    fs::create_directories(t / "settings.json" / "inside");
    auto r = atomic_write_file(t / "settings.json", "new");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find((t / "settings.json").string()), std::string::npos)
        << r.error().text();
    EXPECT_TRUE(fs::is_directory(t / "settings.json" / "inside"));
    EXPECT_FALSE(fs::exists(t / ".settings.json.reruzaded-tmp"));
}

TEST(AtomicWrite, UnwritableFolderFailsAndNamesTheFile) {
    // /proc refuses new files even for root, so this holds whoever runs the tests.
    auto r = atomic_write_file("/proc/lantern-settings.json", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("/proc/lantern-settings.json"), std::string::npos);
    // Root is not held back by permission bits, so this half would not fail for it.
    if (::geteuid() != 0) {
        TempDir t;
        write_file(t / "ro" / "f", "old");
        // Without the write bit the old file can still be reached, but no temporary can be created
        // beside it.
        fs::permissions(t / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        auto r2 = atomic_write_file(t / "ro" / "f", "new");
        // Restored before ASSERT_FALSE can leave the test, so the folder is not left unwritable.
        fs::permissions(t / "ro", fs::perms::owner_all);
        ASSERT_FALSE(r2);
        EXPECT_EQ(read_file(t / "ro" / "f"), "old");
        EXPECT_EQ(names_in(t / "ro"), std::set<std::string>{"f"});
    }
}

TEST(AtomicWrite, VanishedFolderIsRecreated) {
    TempDir t;
    auto dir = t / "data";
    fs::create_directories(dir);
    fs::remove_all(dir);
    ASSERT_TRUE(atomic_write_file(dir / "f", "x"));
    EXPECT_EQ(read_file(dir / "f"), "x");
}

TEST(AtomicWrite, ParentThatIsAFileFails) {
    TempDir t;
    write_file(t / "file", "i am a file");
    // The parent exists but is a regular file, so no folder can be made there and the write must
    // fail without changing that file.
    auto r = atomic_write_file(t / "file" / "child.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(t / "file"), "i am a file");
}

TEST(SafeExtractPath, AcceptedPaths) {
    struct Case {
        const char* rel;
        const char* joined;
    };
    // "..." and "..a" only look like "..", and are ordinary names. "C:" is an ordinary name too
    // once its backslash has become a separator, so it lands below the base.
    const Case cases[] = {
        {"Foo/Bar.lua", "/A/Foo/Bar.lua"},  {"./Foo//Bar.lua/", "/A/Foo/Bar.lua"},
        {"Foo\\Bar.lua", "/A/Foo/Bar.lua"}, {"...", "/A/..."},
        {"C:\\x.lua", "/A/C:/x.lua"},       {"a/./b", "/A/a/b"},
        {"..a/b..", "/A/..a/b.."},
    };
    for (const auto& c : cases) {
        auto got = safe_extract_path("/A", c.rel);
        ASSERT_TRUE(got) << c.rel;
        EXPECT_EQ(got->string(), c.joined) << c.rel;
    }
}

TEST(SafeExtractPath, RefusedPaths) {
    // The NUL case needs its explicit length of 3: as a plain literal it would end at the NUL and
    // become "a", which is accepted.
    const std::string_view refused[] = {"",       ".",      "./",     "/etc/passwd", "\\etc\\passwd",
                                        "../x",   "a/../b", "a\\..\\b", "a/..",        std::string_view("a\0b", 3),
                                        "//",     ".//./"};
    for (std::string_view rel : refused) {
        EXPECT_FALSE(safe_extract_path("/A", rel)) << rel;
    }
}

TEST(DefaultWowRoots, FixedOrder) {
    auto roots = default_wow_roots();
    ASSERT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[0].string(), "C:\\Program Files (x86)\\World of Warcraft");
    EXPECT_EQ(roots[1].string(), "C:\\Program Files\\World of Warcraft");
    EXPECT_EQ(roots[2].string(), "D:\\World of Warcraft");
    EXPECT_EQ(roots[3].string(), "/Applications/World of Warcraft");
    EXPECT_EQ(default_wow_roots(), roots);
}

TEST(ReadWholeFile, ReadsBytesAndReportsTheSystemError) {
    TempDir t;
    // Larger than the reader's 65536-byte buffer, so at least four reads must be joined in order.
    std::string big(200000, '\0');
    // Multiplying by 7 runs through all 256 byte values, NUL included, so text handling or an
    // early stop at a NUL would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    write_file(t / "big", big);
    EXPECT_EQ(read_whole_file(t / "big").value(), big);
    EXPECT_EQ(read_whole_file(t / "missing").error().text(),
              "No such file or directory (os error 2)");
    // A folder can be opened read-only, so this error comes from the type check after the open,
    // not from the open itself.
    EXPECT_EQ(read_whole_file(t.path()).error().code, std::errc::is_a_directory);
    // A pipe is refused at once, not waited on for a writer that never comes.
    lantern_testing::Fifo pipe(t / "pipe");
    auto waited = pipe.finishes([&] { return read_whole_file(pipe.path()); });
    ASSERT_TRUE(waited) << "the read waited on the pipe";
    EXPECT_EQ(waited->error().text(), "not a regular file");
    // This device never reaches an end, so it has to be refused by type before any byte is read.
    EXPECT_EQ(read_whole_file("/dev/zero").error().text(), "not a regular file");
}
