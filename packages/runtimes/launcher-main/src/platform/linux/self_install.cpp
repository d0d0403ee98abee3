#include "platform/linux/self_install.hpp"

#include "config.hpp"
#include "diagnostics.hpp"
#include "qv_wow_paths/paths.hpp"
#include "updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace quorvane_launcher::platform {

namespace linux_backend {

namespace {

std::string failed(std::string_view what, const fs::path& path, int err) {
    return fmt::format("Could not install the update: {} {}: {}", what, path.string(),
                       std::strerror(err));
}

// Flushes the entries of every folder of the unpacked tree, deepest first and the tree's own last:
// the files are flushed as they are unpacked, but a file whose folder entry is not on the disk
// could be missing from the new program after a crash.
std::expected<void, qv_core::IoError> sync_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            folders.push_back(it->path());
    if (ec)
        return std::unexpected(
            qv_core::IoError::from_code(ec, fmt::format("could not list {}", root.string())));
    for (auto f = folders.rbegin(); f != folders.rend(); ++f)
        if (auto synced = qv_wow_paths::sync_path(*f); !synced)
            return synced;
    return qv_wow_paths::sync_path(root);
}

// Whether `folder` holds the file `name`: a regular file (not a link) whose first line is the
// application identifier.
bool carries(const fs::path& folder, std::string_view name) {
    const fs::path marker = folder / name;
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    auto text = qv_wow_paths::read_file_bounded(marker, 4096);
    if (!text || !*text)
        return false;
    const std::string_view first = std::string_view(**text).substr(0, (*text)->find('\n'));
    return first == config::identifier;
}

// What sits at the staging name. Only an empty folder and the updater's own folders may go: one
// an install was unpacking into when it was cut short, or the program folder an update swapped
// out and had not removed yet. Anything else may be the only copy of someone's files.
enum class Stage { Absent, Empty, Ours, Foreign };

Stage stage_at(const fs::path& stage) {
    struct stat st {};
    if (::lstat(stage.c_str(), &st) != 0)
        return errno == ENOENT ? Stage::Absent : Stage::Foreign;
    if (!S_ISDIR(st.st_mode))
        return Stage::Foreign;
    if (carries(stage, FolderSelfInstaller::staging_marker) ||
        carries(stage, config::program_marker))
        return Stage::Ours;
    std::error_code ec;
    return fs::is_empty(stage, ec) && !ec ? Stage::Empty : Stage::Foreign;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        diagnose("could not remove {}: {}", path.string(), ec.message());
}

// The new program is handed the standard streams and nothing else: what this one opened (libcurl's
// socket pairs, OpenSSL's random device, anything a library opened without close-on-exec) would
// otherwise stay open, unused, for the new program's whole life. The descriptors are marked rather
// than closed, so that a failed exec leaves this program whole.
void close_on_exec_from_3() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: each open descriptor in turn.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd >= 3) {
            const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0)
                ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }
    ::closedir(dir);
}

} // namespace

FolderSelfInstaller::FolderSelfInstaller(fs::path folder, std::string program,
                                         std::vector<std::string> argv)
    : folder_(std::move(folder)), program_(std::move(program)), argv_(std::move(argv)) {}

bool FolderSelfInstaller::marked(const fs::path& folder) {
    return carries(folder, config::program_marker);
}

std::expected<void, std::string> FolderSelfInstaller::ready() const {
    if (folder_.filename() != config::program_folder || !marked(folder_))
        return std::unexpected(fmt::format("This copy of {} was not installed from a release; "
                                           "update it the way it was installed.",
                                           config::product_name));
    // The folder is replaced by renaming entries of its parent: without the right to change the
    // parent the install could only fail, after the whole download.
    const fs::path parent = folder_.parent_path();
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(fmt::format("This copy of {} is in a folder you may not change "
                                           "({}); update it the way it was installed.",
                                           config::product_name, parent.string()));
    if (const fs::path stage = staging(); stage_at(stage) == Stage::Foreign)
        return std::unexpected(fmt::format("The update cannot use {}: it is not a folder that {} "
                                           "made. Move it elsewhere and try again.",
                                           stage.string(), config::product_name));
    return {};
}

// A sibling is used because a rename cannot cross file systems. A folder named "app" gets
// ".app.update-staging" beside it.
fs::path FolderSelfInstaller::staging() const {
    return folder_.parent_path() / fmt::format(".{}.update-staging", folder_.filename().string());
}

std::expected<void, std::string> FolderSelfInstaller::install(std::string_view archive) {
    std::lock_guard guard(installing_);
    if (auto ok = ready(); !ok)
        return ok;
    const fs::path stage = staging();
    // What an interrupted earlier install left; a folder that is not the updater's own stays, and
    // the mkdir below fails on it.
    switch (stage_at(stage)) {
    case Stage::Ours:
        remove_quietly(stage);
        break;
    case Stage::Empty:
        ::rmdir(stage.c_str());
        break;
    case Stage::Absent:
    case Stage::Foreign:
        break;
    }
    if (::mkdir(stage.c_str(), 0755) != 0)
        return std::unexpected(failed("could not create", stage, errno));
    // Marked before anything is unpacked, so that an install cut short leaves a folder that the
    // next one knows for its own.
    const fs::path staging_mark = stage / staging_marker;
    if (auto made =
            qv_wow_paths::atomic_create_file(staging_mark, fmt::format("{}\n", config::identifier));
        !made) {
        remove_quietly(stage);
        return std::unexpected(
            fmt::format("Could not install the update: {}", made.error().text()));
    }

    auto unpacked = updater::unpack_tar_gz(archive, stage);
    if (!unpacked) {
        remove_quietly(stage);
        return std::unexpected(unpacked.error());
    }
    reached(Step::Unpacked);
    // The new folder must hold a program to restart into.
    struct stat st {};
    const fs::path program = stage / program_;
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        remove_quietly(stage);
        return std::unexpected(fmt::format("The update archive holds no {} program.", program_));
    }
    // Without the marker the new folder could never be updated again.
    if (!marked(stage)) {
        remove_quietly(stage);
        return std::unexpected(
            fmt::format("The update archive holds no {} marker.", config::program_marker));
    }
    // From here on the folder is a program folder: the staging mark must not go along.
    if (::unlink(staging_mark.c_str()) != 0) {
        const int err = errno;
        remove_quietly(stage);
        return std::unexpected(failed("could not remove", staging_mark, err));
    }
    if (auto synced = sync_folders(stage); !synced) {
        remove_quietly(stage);
        return std::unexpected(
            fmt::format("Could not install the update: {}", synced.error().text()));
    }
    // Another program may have put a folder of its own in the program folder's place while the
    // archive was unpacked: that folder is never swapped out.
    const std::string replaced = fmt::format(
        "Could not install the update: while it was unpacked, {} was replaced by a folder that {} "
        "did not install; that folder was left as it is.",
        folder_.string(), config::product_name);
    if (!marked(folder_)) {
        remove_quietly(stage);
        return std::unexpected(replaced);
    }
    reached(Step::Exchanging);
    // One step: the new folder takes the old one's name, the old one the staging name.
    if (auto swapped = qv_wow_paths::exchange_paths(stage, folder_); !swapped) {
        remove_quietly(stage);
        return std::unexpected(failed("could not replace", folder_, swapped.error().code.value()));
    }
    // What was swapped out must be the program folder checked a moment ago; if it was replaced in
    // between, it goes back to its place and the new folder is dropped.
    if (!marked(stage)) {
        if (auto back = qv_wow_paths::exchange_paths(stage, folder_); !back)
            return std::unexpected(fmt::format(
                "Could not install the update: {} was replaced while the update was unpacked "
                "and could not be put back ({}); that folder is now {}.",
                folder_.string(), std::strerror(back.error().code.value()), stage.string()));
        if (auto synced = qv_wow_paths::sync_path(folder_.parent_path()); !synced)
            diagnose("{}", synced.error().text());
        if (marked(stage))
            remove_quietly(stage);
        return std::unexpected(replaced);
    }
    if (auto synced = qv_wow_paths::sync_path(folder_.parent_path()); !synced)
        diagnose("{}", synced.error().text());
    // Now the previous program folder, removed as a whole only because it is one.
    remove_quietly(stage);
    return {};
}

std::expected<void, std::string> FolderSelfInstaller::restart() {
    const fs::path program = folder_ / program_;
    std::vector<char*> args;
    std::vector<std::string> copy =
        argv_.empty() ? std::vector<std::string>{program.string()} : argv_;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    close_on_exec_from_3();
    ::execv(program.c_str(), args.data());
    return std::unexpected(fmt::format("Could not restart the launcher: {}", std::strerror(errno)));
}

} // namespace linux_backend

std::shared_ptr<SelfInstaller> system_self_installer() {
    std::error_code ec;
    // Read before any install: after the exchange this link would follow the old program to the
    // staging name.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::vector<std::string> argv;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // A null byte ends each argument. For the four bytes a, null, b, null the loop takes "a" at 0
    // and "b" at 2, then stops at start 4. Empty arguments are kept.
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        argv.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return std::make_shared<linux_backend::FolderSelfInstaller>(
        exe.parent_path(), exe.filename().string(), std::move(argv));
}

} // namespace quorvane_launcher::platform
