#pragma once
// Game folders and game processes for tests: a complete "_forever_" folder whose client is a copy
// of a real program (so the process table reports the fixture's own path), and such programs run
// as processes that are stopped and reaped at the end.
#include "lantern_testing/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lantern_testing {

inline constexpr std::string_view forever_flavor = "Product Flavor!STRING:0\nwowf\n";
inline constexpr std::string_view game_executable_rel =
    "World of Warcraft.app/Contents/MacOS/World of Warcraft";

inline std::filesystem::path game_executable(const std::filesystem::path& root) {
    return root / game_executable_rel;
}

// Builds a valid game folder at `root` (the "_forever_" folder itself) with a copy of `program`
// as its client.
inline void make_game_folder(const std::filesystem::path& root,
                             const std::filesystem::path& program = "/bin/sleep") {
    namespace fs = std::filesystem;
    write_file(root / ".flavor.info", forever_flavor);
    fs::create_directories(root / "Interface" / "AddOns");
    write_file(root / "World of Warcraft.app" / "Contents" / "Info.plist", "<plist/>");
    const fs::path exe = game_executable(root);
    fs::create_directories(exe.parent_path());
    fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

// A program started with fork and exec (optionally as another user), killed and reaped when the
// value goes. The constructor returns only once the exec has happened, so the process table
// already shows the program's own path.
class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& program, std::vector<std::string> args,
                   std::optional<uid_t> as_user = std::nullopt) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(pipe_fds[0]);
            int err = 0;
            if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0))
                err = errno;
            if (err == 0) {
                ::execv(raw[0], raw.data());
                err = errno;
            }
            (void)!::write(pipe_fds[1], &err, sizeof err);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        int err = 0;
        ssize_t n;
        do {
            n = ::read(pipe_fds[0], &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        ::close(pipe_fds[0]);
        if (n > 0) {
            reap();
            throw std::runtime_error("could not start " + program.string());
        }
    }
    ~RunningProgram() { stop(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        reap();
    }

private:
    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

} // namespace lantern_testing
