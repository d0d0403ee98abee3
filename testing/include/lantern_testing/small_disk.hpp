#pragma once
// A disk that fills up, as a player's does: a tmpfs of a given size mounted on a fresh temporary
// folder, unmounted at the end. Mounting needs root; a test without it skips with `skip_reason()`.
#include "lantern_testing/temp_dir.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace lantern_testing {

class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t bytes) : path_(dir_ / "disk") {
        if (::geteuid() != 0) {
            reason_ = "mounting a small file system to fill up needs root";
            return;
        }
        std::filesystem::create_directory(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    size_option(bytes).c_str()) != 0) {
            reason_ = fmt::format("could not mount a tmpfs: {}", std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Bytes that a file may still take.
    std::uint64_t free_bytes() const {
        struct statvfs s {};
        if (::statvfs(path_.c_str(), &s) != 0)
            throw std::runtime_error("statvfs failed on " + path_.string());
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }

    // The disk made larger (or smaller) in place, its files kept.
    void resize(std::uint64_t bytes) {
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                    size_option(bytes).c_str()) != 0)
            throw std::runtime_error(
                fmt::format("could not resize the tmpfs: {}", std::strerror(errno)));
    }

private:
    static std::string size_option(std::uint64_t bytes) { return fmt::format("size={}", bytes); }

    TempDir dir_;
    std::filesystem::path path_;
    std::string reason_;
    bool mounted_ = false;
};

} // namespace lantern_testing
