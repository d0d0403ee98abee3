#pragma once
// Disks that fail as a player's do, mounted by the test on fresh temporary folders and unmounted
// at the end. Mounting needs root; a test without it skips with `skip_reason()`.
#include "lantern_testing/temp_dir.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace lantern_testing {

// A disk that fills up: a tmpfs of a given size.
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

// A disk whose writes fail after they were accepted: an ext4 file system on a loop device whose
// image, larger than it can hold, lies on a SmallDisk. A write() lands in memory and succeeds;
// once the small disk is full, writing the pages back fails, and only a flush of the file reports
// it, as with a failing drive.
class FailingDisk {
public:
    // `holds` bytes of the image can be stored; the file system believes it has `size`.
    FailingDisk(std::uint64_t holds, std::uint64_t size) : backing_(holds), path_(dir_ / "mnt") {
        if (!backing_.mounted()) {
            reason_ = backing_.skip_reason();
            return;
        }
        const auto image = backing_ / "ext4.img";
        std::filesystem::create_directory(path_);
        std::ofstream(image).close();
        std::filesystem::resize_file(image, size);
        // Inode tables written now, so that what fails later is the data written back.
        if (std::system(
                fmt::format("mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0 '{}'", image.string())
                    .c_str()) != 0) {
            reason_ = "mkfs.ext4 is missing or failed";
            return;
        }
        std::array<char, 128> out{};
        if (FILE* p = ::popen(fmt::format("losetup -f --show '{}'", image.string()).c_str(), "r")) {
            if (std::fgets(out.data(), out.size(), p))
                device_ = std::string(out.data(), std::strcspn(out.data(), "\n"));
            ::pclose(p);
        }
        if (device_.empty()) {
            reason_ = "no loop device could be set up";
            return;
        }
        if (::mount(device_.c_str(), path_.c_str(), "ext4", MS_NOSUID | MS_NODEV, "") != 0) {
            reason_ = fmt::format("could not mount ext4 on {}: {}", device_, std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    ~FailingDisk() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        if (!device_.empty())
            (void)std::system(fmt::format("losetup -d '{}'", device_).c_str());
    }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    SmallDisk backing_;
    TempDir dir_;
    std::filesystem::path path_;
    std::string device_;
    std::string reason_;
    bool mounted_ = false;
};

} // namespace lantern_testing
