#include "qv_wow_paths/paths.hpp"

#include "lantern_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using namespace qv_wow_paths;

namespace {
std::atomic<int> umask_calls{0};
} // namespace

// Every umask call of this program comes here: the umask is process-wide, so a helper that reads
// it by setting it gives files other threads create at that moment the wrong mode.
extern "C" mode_t umask(mode_t mask) noexcept {
    umask_calls.fetch_add(1);
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace {

// Sets the process umask for one test, without counting as a call of the code under test.
struct ScopedUmask {
    explicit ScopedUmask(mode_t m) : old(static_cast<mode_t>(::syscall(SYS_umask, m))) {}
    ~ScopedUmask() { ::syscall(SYS_umask, old); }
    mode_t old;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

} // namespace

TEST(AtomicCreate, CreatesOnceWithTheUmaskModeAndNeverTouchesTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        ScopedUmask scoped(mask);
        TempDir t;
        umask_calls = 0;
        auto first = atomic_create_file(t / "claim", "alice");
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_TRUE(*first);
        auto second = atomic_create_file(t / "claim", "bob");
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_FALSE(*second);
        EXPECT_EQ(umask_calls.load(), 0);
        EXPECT_EQ(read_file(t / "claim"), "alice");
        EXPECT_EQ(mode_of(t / "claim"), 0666 & ~mask) << std::oct << mask;
        // Only the file itself is left: the temporaries are gone.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(t.path()))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"claim"});
    }
}

TEST(AtomicCreate, FolderThatRefusesNewFilesFailsNamingTheFile) {
    auto r = atomic_create_file("/proc/lantern-claim", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("/proc/lantern-claim"), std::string::npos) << r.error().text();
}
