// An install killed with SIGKILL at every step it takes on disk: each addon folder must be the
// whole previous version or the whole new one, and a player's preserved files are never lost.
#include "qv_release/install.hpp"

#include "lantern_testing/temp_dir.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "release_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace qv_release;
using namespace release_fixture;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;
using qv_auction_ingest::signing::sha256_hex;
namespace fs = std::filesystem;

namespace {

const Files a_v1 = {
    {"A.toc", "## 1"}, {"Core.lua", "a core 1"}, {"Data/Big.lua", std::string(100000, 'a')}};
const Files a_v2 = {{"A.toc", "## 2"},
                    {"Core.lua", "a core 1"},
                    {"Data/Big.lua", std::string(100000, 'b')},
                    {"Data/New.lua", "new"}};
const Files b_v1 = {{"B.toc", "## 1"}, {"B.lua", "b 1"}};
const Files b_v2 = {{"B.toc", "## 2"}, {"Deep/Er/B.lua", "b 2"}};
const Files c_v2 = {{"C.toc", "## fresh"}};
const std::vector<std::string> preserve = {"Saved.lua"};

Files with_saved(Files f, const std::string& who) {
    f["Saved.lua"] = who;
    return f;
}

struct World {
    TempDir dir;
    ReleaseManifest target;
    std::map<std::string, std::string> blobs;

    World() {
        for (const auto& [name, files] : {std::pair{"A", a_v1}, std::pair{"B", b_v1}}) {
            for (const auto& [p, c] : files)
                write_file(dir / name / p, c);
            write_file(dir / name / "Saved.lua", std::string("player ") + name);
        }
        target.addons = {{"A", release_of(a_v2, preserve)},
                         {"B", release_of(b_v2, preserve)},
                         {"C", release_of(c_v2, preserve)}};
        for (const auto& files : {a_v2, b_v2, c_v2}) {
            for (const auto& [p, c] : files)
                blobs[sha256_hex(c)] = c;
        }
    }

    bool install() { return apply_release(dir.path(), target, blobs).has_value(); }
};

// "old", "new" or a description of what is wrong.
std::string state_of(const fs::path& root, const std::string& name, const Files& v1,
                     const Files& v2) {
    const fs::path live = root / name;
    const fs::path old = root / ".reruzaded-staging" / (name + ".old");
    const std::string saved = "player " + name;
    if (!fs::exists(live)) {
        // Between the two renames: the previous version waits whole in the old folder.
        if (!v1.empty() && fs::exists(old) && files_in(old) == with_saved(v1, saved))
            return "old";
        return v1.empty() ? "old" : "missing without a whole old folder";
    }
    Files now = files_in(live);
    if (!v1.empty() && now == with_saved(v1, saved))
        return "old";
    if (now == (v1.empty() ? v2 : with_saved(v2, saved)))
        return "new";
    if (now == v2)
        return "new without the player's preserved file";
    return "mixed";
}

} // namespace

TEST(InstallCrash, KilledAtEveryStepLeavesWholeVersionsAndPreservedFiles) {
    // Every step flushes to disk; on a memory file system the many runs take a fraction of the
    // time and the ordering under test is the same.
    const char* old_tmp = std::getenv("TMPDIR");
    std::string saved_tmp = old_tmp ? old_tmp : "";
    if (fs::is_directory("/dev/shm"))
        ::setenv("TMPDIR", "/dev/shm", 1);
    struct Restore {
        std::string value;
        bool had;
        ~Restore() {
            if (had)
                ::setenv("TMPDIR", value.c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } restore{saved_tmp, old_tmp != nullptr};

    // Where the file system exchanges two folders in one step, and where it refuses and the swap
    // takes two renames.
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "two renames");
        // The step that the file system refuses, if any; then `count` hears every step.
        auto file_system = [exchange](std::function<void()> count) {
            return [exchange, count](install::Step step, const fs::path&) {
                if (!exchange && step == install::Step::Exchange)
                    return EINVAL;
                count();
                return 0;
            };
        };
        std::size_t total = 0;
        {
            World w;
            install::set_step_hook(file_system([&] { ++total; }));
            bool ok = w.install();
            install::set_step_hook(nullptr);
            ASSERT_TRUE(ok);
            EXPECT_EQ(state_of(w.dir.path(), "A", a_v1, a_v2), "new");
        }
        ASSERT_GT(total, 30u);

        for (std::size_t kill_at = 1; kill_at <= total; ++kill_at) {
            World w;
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                std::size_t step = 0;
                install::set_step_hook(file_system([&] {
                    if (++step == kill_at)
                        ::raise(SIGKILL);
                }));
                w.install();
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << kill_at;

            const fs::path root = w.dir.path();
            for (const auto& [name, v1, v2] :
                 {std::tuple{"A", a_v1, a_v2}, std::tuple{"B", b_v1, b_v2},
                  std::tuple{"C", Files{}, c_v2}}) {
                std::string s = state_of(root, name, v1, v2);
                EXPECT_TRUE(s == "old" || s == "new")
                    << name << " after a kill at step " << kill_at << ": " << s;
                // A player who finds the addon gone puts it back by hand, from a download that
                // has no preserved file, before the launcher runs again.
                if (!v1.empty() && !fs::exists(root / name)) {
                    for (const auto& [p, c] : v1)
                        write_file(root / name / p, c);
                }
            }
            // The next install finishes the job, preserved files included.
            install::set_step_hook(file_system([] {}));
            const bool ok = w.install();
            install::set_step_hook(nullptr);
            ASSERT_TRUE(ok) << "step " << kill_at;
            EXPECT_EQ(state_of(root, "A", a_v1, a_v2), "new") << kill_at;
            EXPECT_EQ(state_of(root, "B", b_v1, b_v2), "new") << kill_at;
            EXPECT_EQ(state_of(root, "C", {}, c_v2), "new") << kill_at;
            // A kill after a swap but before its old folder was removed leaves that folder until
            // the addon's next swap; nothing else stays behind.
            for (const auto& e : fs::directory_iterator(root / ".reruzaded-staging")) {
                std::string left = e.path().filename().string();
                EXPECT_TRUE(left.ends_with(".old") &&
                            fs::exists(root / left.substr(0, left.size() - 4)))
                    << left << " left after a kill at step " << kill_at;
            }
        }
    }
}
