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
    const fs::path marker = folder / config::program_marker;
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    auto text = qv_wow_paths::read_file_bounded(marker, 4096);
    if (!text || !*text)
        return false;
    const std::string_view first = std::string_view(**text).substr(0, (*text)->find('\n'));
    return first == config::identifier;
}

std::expected<void, std::string> FolderSelfInstaller::ready() const {
    if (folder_.filename() != config::program_folder || !marked(folder_))
        return std::unexpected(fmt::format("This copy of {} was not installed from a release; "
                                           "update it the way it was installed.",
                                           config::product_name));
    return {};
}

fs::path FolderSelfInstaller::staging() const {
    return folder_.parent_path() / fmt::format(".{}.update-staging", folder_.filename().string());
}

std::expected<void, std::string> FolderSelfInstaller::install(std::string_view archive) {
    std::lock_guard guard(installing_);
    if (auto ok = ready(); !ok)
        return ok;
    const fs::path stage = staging();
    remove_quietly(stage); // what an interrupted earlier install left
    if (::mkdir(stage.c_str(), 0755) != 0)
        return std::unexpected(failed("could not create", stage, errno));

    auto unpacked = updater::unpack_tar_gz(archive, stage);
    if (!unpacked) {
        remove_quietly(stage);
        return std::unexpected(unpacked.error());
    }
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
    if (auto synced = qv_wow_paths::sync_path(stage); !synced) {
        remove_quietly(stage);
        return std::unexpected(
            fmt::format("Could not install the update: {}", synced.error().text()));
    }
    // One step: the new folder takes the old one's name, the old one the staging name.
    if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        remove_quietly(stage);
        return std::unexpected(failed("could not replace", folder_, err));
    }
    if (auto synced = qv_wow_paths::sync_path(folder_.parent_path()); !synced)
        diagnose("{}", synced.error().text());
    // Now the previous program folder, removed as a whole only because it is one.
    if (marked(stage))
        remove_quietly(stage);
    else
        diagnose("kept {}: it carries no {} marker", stage.string(), config::program_marker);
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
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::vector<std::string> argv;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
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
