/*
 * Writes, creates, reads and syncs files through raw POSIX descriptors, so that a finished file
 * appears under its name in one step. Both writers follow the same order: fill a temporary in the
 * target's own folder, flush it, close it, then give it the final name, by rename when replacing
 * and by link when creating. The two readers share one bounded loop and differ in how they report
 * a file that is not regular or is too long. Flushing goes through one retry helper, with macOS
 * and Linux calls chosen at compile time. Joining a relative path to a base folder is done on the
 * text alone.
 */
#include "qv_wow_paths/paths.hpp"

#include "qv_core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace qv_wow_paths {

namespace fs = std::filesystem;
using qv_core::IoError;

namespace {

// Owns one descriptor, with -1 for none, so an early return closes it. It must not be copied: both
// copies would close the same number, which may belong to another file by then.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Gives up ownership, so that the caller can close the descriptor itself and see the result,
    // and the destructor finds -1.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Runs a flush call again while a signal interrupts it; the error names `what`.
template <class Call> std::expected<void, IoError> flush_with(Call call, const fs::path& what) {
    int rc;
    do {
        rc = call();
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(
            IoError::from_errno(errno, fmt::format("could not flush {}", what.string())));
    return {};
}

// At most `limit` + 1 bytes of a regular file, read through one descriptor. It is opened without
// blocking, so that a pipe put in the file's place cannot hold the reader. None when the path is
// not a regular file; `mode` tells what it is.
std::expected<std::optional<std::string>, IoError> read_regular(const fs::path& path,
                                                                std::size_t limit, mode_t& mode) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0)
        return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return std::unexpected(IoError::from_errno(errno));
    // Set before the type is tested, so a caller given none can still tell a folder from a pipe.
    // It stays as the caller left it when the open or the fstat fails.
    mode = st.st_mode;
    if (!S_ISREG(st.st_mode))
        return std::optional<std::string>{};
    std::string out;
    // The reported size is only a hint for the allocation; the loop below decides how much is
    // read.
    if (st.st_size > 0)
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
    char buf[65536];
    while (out.size() <= limit) {
        // Asks for one byte past the limit at most. With a limit of 10 the loop stops at 11 bytes,
        // and that extra byte is how read_file_bounded knows the file is too long.
        const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
        ssize_t n = ::read(f.fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

} // namespace

std::expected<void, IoError> full_sync(int fd, const fs::path& what) {
#ifdef __APPLE__
    // On macOS a plain fsync may leave the data in the drive's own cache; F_FULLFSYNC asks the
    // drive to empty it.
    return flush_with([fd] { return ::fcntl(fd, F_FULLFSYNC); }, what);
#else
    return flush_with([fd] { return ::fsync(fd); }, what);
#endif
}

std::expected<void, IoError> data_sync(int fd, const fs::path& what) {
#ifdef __APPLE__
    return full_sync(fd, what);
#else
    return flush_with([fd] { return ::fdatasync(fd); }, what);
#endif
}

// On Linux, offset 0 with length 0 covers the file from its start to its end. File metadata is not
// written by this, so it cannot replace data_sync.
std::expected<void, IoError> start_write_back(int fd, const fs::path& what) {
#ifdef __APPLE__
    (void)fd;
    (void)what;
    return {};
#else
    // Only queues the write: the outcome is collected by the data_sync that waits for it.
    return flush_with([fd] { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }, what);
#endif
}

std::expected<void, IoError> exchange_paths(const fs::path& a, const fs::path& b) {
#ifdef __APPLE__
    const int rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
    const int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
    // The error keeps the bare errno, which a caller can hand to cannot_exchange to choose another
    // way.
    if (rc != 0)
        return std::unexpected(IoError::from_errno(errno));
    return {};
}

bool cannot_exchange(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

std::expected<void, IoError> sync_path(const fs::path& path) {
    // Read-only is enough for a flush, and a folder cannot be opened for writing at all.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("could not open {}", path.string())));
    return full_sync(f.fd, path);
}

std::expected<std::string, IoError> read_whole_file(const fs::path& path) {
    mode_t mode = 0;
    // One below the maximum, because read_regular computes limit + 1. With the maximum itself that
    // sum would wrap to 0, the first read would ask for 0 bytes, and the file would look empty.
    auto read = read_regular(path, std::numeric_limits<std::size_t>::max() - 1, mode);
    if (!read)
        return std::unexpected(read.error());
    if (!*read)
        return std::unexpected(S_ISDIR(mode) ? IoError::from_errno(EISDIR)
                                             : IoError::other("not a regular file"));
    return std::move(**read);
}

std::expected<bool, IoError> atomic_create_file(const fs::path& path, std::string_view contents) {
    const fs::path parent = path.parent_path();
    // A name of its own per call, so two creators never write through the same temporary file.
    // It is made with an explicit mode, which the kernel narrows by the process's umask: the
    // mode any file the process creates gets, without reading (and so changing) the umask.
    static std::atomic<std::uint64_t> serial{0};
    // For "/a/claim" the stem is "/a/.claim.", and process 42 with serial 0 opens
    // "/a/.claim.42-0.tmp". Staying in the target's folder matters because a hard link cannot
    // cross file systems.
    const std::string stem = (parent / ("." + path.filename().string() + ".")).string();
    std::string tmpl;
    Fd f;
    for (int attempt = 0; f.fd < 0; ++attempt) {
        tmpl = fmt::format("{}{}-{}.tmp", stem, ::getpid(), serial.fetch_add(1));
        f.fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A name left by an earlier process with the same id gives EEXIST, and the next serial is
        // tried, up to 101 names in all. Other errors end the loop at once.
        if (f.fd < 0 && (errno != EEXIST || attempt == 100))
            return std::unexpected(
                IoError::from_errno(errno, fmt::format("could not create {}", path.string())));
    }
    // Declared only after the open succeeded, so it removes a file made by this call and no one
    // else's. It also runs on success: the link has given the data a second name, and dropping the
    // first leaves the target.
    struct Unlink {
        const std::string& p;
        ~Unlink() { ::unlink(p.c_str()); }
    } unlink_tmp{tmpl};
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(f.fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(
                IoError::from_errno(errno, fmt::format("could not write {}", path.string())));
        }
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the link, so that the final name is not given to data that a power loss could
    // still take.
    if (auto r = full_sync(f.fd, path); !r)
        return std::unexpected(r.error());
    if (::close(f.release()) != 0)
        return std::unexpected(
            IoError::from_errno(errno, fmt::format("could not write {}", path.string())));
    // A rename would replace an existing file here; link leaves it alone and reports EEXIST.
    if (::link(tmpl.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        return std::unexpected(
            IoError::from_errno(errno, fmt::format("could not create {}", path.string())));
    }
#ifndef __APPLE__
    (void)sync_path(parent.empty() ? fs::path(".") : parent);
#endif
    return true;
}

std::expected<std::optional<std::string>, IoError> read_file_bounded(const fs::path& path,
                                                                     std::size_t limit) {
    mode_t mode = 0;
    auto read = read_regular(path, limit, mode);
    // Exactly `limit` bytes is still accepted. Errors and the none for a file that is not regular
    // pass through unchanged.
    if (read && *read && (*read)->size() > limit)
        return std::optional<std::string>{};
    return read;
}

fs::path temporary_sibling(const fs::path& path) {
    fs::path name = path.filename();
    std::string n = name.string();
    // A path ending in "/" has an empty filename, so "/a/b/" gives "/a/b/.payload.reruzaded-tmp".
    if (n.empty() || n == "." || n == ".." || !qv_core::json::valid_utf8(n)) n = "payload";
    return path.parent_path() / ("." + n + ".reruzaded-tmp");
}

std::expected<void, IoError> atomic_write_file(const fs::path& path, std::string_view contents,
                                               Flush flush) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(
                IoError::from_code(ec, fmt::format("could not create folder {}", parent.string())));
        }
    }
    const fs::path tmp = temporary_sibling(path);
    // Takes the error number by value, since the unlink may change errno. The message names the
    // target, not the temporary.
    auto fail = [&](int err, std::string_view step) {
        ::unlink(tmp.c_str());
        return std::unexpected(IoError::from_errno(err, fmt::format("could not {} {}", step, path.string())));
    };

    // O_TRUNC empties a temporary left by an interrupted write; otherwise the end of longer old
    // contents would follow the new ones.
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return fail(errno, "write");
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(f.fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, "write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (flush == Flush::Durable) {
        // Must come before the rename, or a power loss could leave the new name on incomplete
        // data. The error is rebuilt through `fail` because full_sync was given the temporary's
        // name.
        if (auto r = full_sync(f.fd, tmp); !r) return fail(r.error().code.value(), "flush");
    }
    if (::close(f.release()) != 0) return fail(errno, "write");
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "replace");
    if (flush == Flush::WriteBack) return {};
#ifndef __APPLE__
    // The new name must survive a power loss as well as the data: flush the folder entry too.
    // A folder that cannot be opened for that is no reason to report the write as failed.
    (void)sync_path(parent.empty() ? fs::path(".") : parent);
#endif
    return {};
}

std::optional<fs::path> safe_extract_path(const fs::path& base_dir, std::string_view rel) {
    if (rel.empty()) return std::nullopt;
    if (rel.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(rel);
    // Done before the checks below, so "\etc" is refused as absolute and the ".." in "a\..\b" is
    // found.
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.front() == '/') return std::nullopt;
    fs::path out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        std::string_view comp(text.data() + i, j - i);
        // Steps past the separator, or past the end after the last name. "./Foo//Bar.lua/" yields
        // ".", "Foo", an empty name and "Bar.lua", which leaves "Foo/Bar.lua".
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        // Refused, not resolved, even where the result would stay inside, as in "a/../b". The
        // whole component is compared, so "..a" passes.
        if (comp == "..") return std::nullopt;
        out /= fs::path(std::string(comp));
    }
    // Input such as ".//./" has no name left, and joining it would return the base folder itself.
    if (out.empty()) return std::nullopt;
    return base_dir / out;
}

std::vector<fs::path> default_wow_roots() {
    return {
        "C:\\Program Files (x86)\\World of Warcraft",
        "C:\\Program Files\\World of Warcraft",
        "D:\\World of Warcraft",
        "/Applications/World of Warcraft",
    };
}

} // namespace qv_wow_paths
