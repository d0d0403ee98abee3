// The process table from /proc and child processes through posix_spawn and waitpid.
#include "platform/processes.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn, so a child starts with the launcher's own environment.
extern char** environ;

namespace quorvane_launcher::platform {

namespace fs = std::filesystem;
using qv_core::IoError;

namespace {

// The whole of a small /proc file; none when it cannot be read (the process may have ended).
std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came; try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        // The limit is 1 MiB, checked after appending. Past it, the text read so far is returned
        // as a success, cut short.
        if (out.size() > (1u << 20))
            break; // no /proc file we read is anywhere near this
    }
    ::close(fd);
    return out;
}

// The whole text must be the number: "123" parses, while "", "12a" and a value too large for T
// give none.
template <class T> std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The value after `key` at the start of a line, up to the next white space.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) {
    // Only line starts are compared: with "Uid:" the line "Uid:\t1000\t1000" yields "1000". The
    // result is a view into `text`, so the caller must keep that string alive. A matching line
    // without a value ends the search with none.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::string_view line = text.substr(at, eol - at);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            std::size_t b = line.find_first_not_of(" \t");
            if (b == std::string_view::npos)
                return std::nullopt;
            line.remove_prefix(b);
            return line.substr(0, line.find_first_of(" \t"));
        }
        at = eol + 1;
    }
    return std::nullopt;
}

// Field 22 of /proc/<pid>/stat: the start in clock ticks after boot. The command name (field 2)
// may hold spaces and parentheses, so the fields are counted after the last ")".
std::optional<std::uint64_t> start_ticks(std::string_view stat) {
    std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // What follows the ")" begins with field 3, so counting starts at 2. For "42 (a) b) S 1" the
    // rest is " S 1": S is field 3 and 1 is field 4.
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        std::size_t j = rest.find(' ', i);
        if (j == std::string_view::npos)
            j = rest.size();
        if (i == j)
            break;
        if (++field == 22)
            return parse_number<std::uint64_t>(rest.substr(i, j - i));
        i = j;
    }
    return std::nullopt;
}

// readlink neither ends the text with a zero nor reports that it was cut. A result that fills the
// buffer may therefore be incomplete, and the read is repeated with twice the room, from 256 up to
// 65536 bytes. A link that cannot be read gives none.
std::optional<fs::path> exe_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return fs::path(std::move(buf));
        }
        if (buf.size() >= 65536)
            return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// A child process of ours, asked about without ever blocking. Once waitpid has reaped it, the
// kernel may give its pid to another process, so `reaped_` stops further calls and keeps the
// answer at true.
class PosixChild final : public Child {
public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    ~PosixChild() override {
        // Released without waiting: reap it only if it has already ended.
        if (!reaped_) {
            int status = 0;
            (void)::waitpid(pid_, &status, WNOHANG);
        }
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    std::expected<bool, IoError> exited() override {
        if (reaped_)
            return true;
        for (;;) {
            int status = 0;
            // WNOHANG returns 0 while the child still runs and its pid once it has ended. The exit
            // status is not kept.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == 0)
                return false;
            if (r == pid_) {
                reaped_ = true;
                return true;
            }
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno));
        }
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// Holds the file actions and attributes for one posix_spawn call and frees them afterwards.
// prepare must have returned 0 before actions() and attr() are used, and the object must outlive
// the spawn call.
class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        // `ok_` stands last so that this init runs even when the first one failed.
        ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or the error number.
    int prepare(const fs::path& working_dir) {
        if (!ok_)
            return ENOMEM;
        // The change of folder happens in the child; the launcher's own working directory stays as
        // it is.
        if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str())) {
            return rc;
        }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
        // The game gets the standard streams and nothing else of ours, even a descriptor that a
        // library opened without close-on-exec.
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3))
            return rc;
#endif
        // The game starts with no blocked signals and SIGPIPE at its default, whatever the
        // launcher's threads do with theirs.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none))
            return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults))
            return rc;
        // The mask and the default set above take effect only with these flags.
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    const posix_spawn_file_actions_t* actions() const {
        return &actions_;
    }
    const posix_spawnattr_t* attr() const {
        return &attr_;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

// Keeps no state: each snapshot reads /proc afresh.
class SystemProcesses final : public Processes {
public:
    std::expected<std::vector<ProcessInfo>, IoError> snapshot() const override {
        auto proc_stat = read_proc_file("/proc/stat");
        if (!proc_stat) {
            return std::unexpected(IoError::other(fmt::format(
                "could not read the process table: /proc/stat: {}", std::strerror(errno))));
        }
        // Boot time in seconds since the epoch, the base for turning each process's ticks after
        // boot into a clock time.
        auto btime_text = line_value(*proc_stat, "btime");
        auto btime = btime_text ? parse_number<std::uint64_t>(*btime_text) : std::nullopt;
        if (!btime) {
            return std::unexpected(
                IoError::other("could not read the process table: /proc/stat has no boot time"));
        }
        const long ticks = ::sysconf(_SC_CLK_TCK);

        DIR* dir = ::opendir("/proc");
        if (!dir) {
            return std::unexpected(IoError::other(
                fmt::format("could not read the process table: /proc: {}", std::strerror(errno))));
        }
        std::vector<ProcessInfo> out;
        for (;;) {
            // readdir returns null both at the end and on failure. Only errno tells them apart, so
            // it is cleared before each call.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry)
                break;
            // Entries whose name is not a plain number, such as "self", are not processes.
            auto pid = parse_number<std::uint32_t>(entry->d_name);
            if (!pid)
                continue;
            const std::string base = fmt::format("/proc/{}/", *pid);
            ProcessInfo info;
            info.pid = *pid;
            // A process may end, or deny access, between these reads. It stays in the list with
            // the fields that could not be read left unset. The first number after "Uid:" is the
            // real user id.
            if (auto status = read_proc_file(base + "status")) {
                if (auto uid = line_value(*status, "Uid:"))
                    info.uid = parse_number<std::uint32_t>(*uid);
            }
            info.executable = exe_link(base + "exe");
            if (auto stat = read_proc_file(base + "stat"); stat && ticks > 0) {
                if (auto since_boot = start_ticks(*stat)) {
                    // With a boot time of 1700000000 and 100 ticks per second, 1234 ticks give
                    // 1700000012; the fraction of a second is dropped.
                    info.start_time = *btime + *since_boot / static_cast<std::uint64_t>(ticks);
                }
            }
            out.push_back(std::move(info));
        }
        // Saved at once, because closedir may change errno.
        const int err = errno;
        ::closedir(dir);
        if (err != 0) {
            return std::unexpected(IoError::other(
                fmt::format("could not read the process table: /proc: {}", std::strerror(err))));
        }
        return out;
    }

    std::uint32_t own_pid() const override { return static_cast<std::uint32_t>(::getpid()); }

    std::expected<std::unique_ptr<Child>, IoError>
    spawn(const std::vector<std::string>& argv, const fs::path& working_dir) const override {
        if (argv.empty())
            return std::unexpected(IoError::from_errno(EINVAL));
        SpawnSetup setup;
        if (int rc = setup.prepare(working_dir))
            return std::unexpected(IoError::from_errno(rc));
        // The pointers refer to the strings in `argv`, which outlive the call. posix_spawn wants
        // non-const pointers and a null at the end of the array.
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        // argv[0] is used as a path, with no search through PATH. The error comes back as the
        // return value, not in errno.
        int rc = ::posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
        if (rc != 0)
            return std::unexpected(IoError::from_errno(rc));
        return std::make_unique<PosixChild>(pid);
    }

    std::expected<std::unique_ptr<Child>, IoError>
    launch_game(const fs::path& bundle, const fs::path& executable,
                const fs::path& working_dir) const override {
#ifdef __APPLE__
        // "open -W" stays until the application it opened has quit.
        (void)executable;
        // The child here is the "open" tool, so pid() is its pid, not the game's, while exited()
        // still turns true only after the tool has stopped waiting.
        return spawn({"/usr/bin/open", "-W", bundle.native()}, working_dir);
#else
        // No such tool here: the client itself is the child.
        (void)bundle;
        return spawn({executable.native()}, working_dir);
#endif
    }
};

} // namespace

// Made on the first call and shared by all callers; the language makes that first initialization
// thread-safe.
std::shared_ptr<const Processes> system_processes() {
    static const std::shared_ptr<const Processes> one = std::make_shared<SystemProcesses>();
    return one;
}

} // namespace quorvane_launcher::platform
