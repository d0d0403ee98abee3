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
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace lantern_testing {

// A file system that a test mounts on a folder of its own, unmounted at the end.
class Mount {
public:
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

protected:
    Mount() : path_(dir_ / "mnt") { std::filesystem::create_directory(path_); }
    ~Mount() { unmount(); }

    // Mounts `source` on the folder, or says why it could not.
    void mount(const std::string& source, const char* type, const std::string& options) {
        if (::geteuid() != 0) {
            reason_ = "needs root to mount the small or failing disk it runs on";
            return;
        }
        if (::mount(source.c_str(), path_.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            reason_ =
                fmt::format("could not mount {} ({}): {}", source, type, std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    void unmount() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    void cannot(std::string reason) { reason_ = std::move(reason); }

private:
    TempDir dir_;
    std::filesystem::path path_;
    std::string reason_;
    bool mounted_ = false;
};

// A disk that fills up: a tmpfs of a given size.
class SmallDisk : public Mount {
public:
    explicit SmallDisk(std::uint64_t bytes) { mount("tmpfs", "tmpfs", size_option(bytes)); }

    // Bytes that a file may still take.
    std::uint64_t free_bytes() const {
        struct statvfs s {};
        if (::statvfs(path().c_str(), &s) != 0)
            throw std::runtime_error("statvfs failed on " + path().string());
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }

    // The disk made larger (or smaller) in place, its files kept.
    void resize(std::uint64_t bytes) {
        if (::mount(nullptr, path().c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                    size_option(bytes).c_str()) != 0)
            throw std::runtime_error(
                fmt::format("could not resize the tmpfs: {}", std::strerror(errno)));
    }

private:
    static std::string size_option(std::uint64_t bytes) { return fmt::format("size={}", bytes); }
};

// A disk whose writes fail after they were accepted: an ext4 file system on a loop device whose
// image, larger than it can hold, lies on a SmallDisk. A write() lands in memory and succeeds;
// once the small disk is full, writing the pages back fails, and only a flush of the file reports
// it, as with a failing drive.
class FailingDisk : public Mount {
public:
    // `holds` bytes of the image can be stored; the file system believes it has `size`.
    FailingDisk(std::uint64_t holds, std::uint64_t size) : backing_(holds) {
        if (auto problem = attach(size))
            cannot(*problem);
        else
            mount(device_, "ext4", "");
    }
    ~FailingDisk() {
        unmount();
        if (!device_.empty())
            (void)std::system(fmt::format("losetup -d '{}'", device_).c_str());
    }

private:
    // The image made and set up on a loop device; otherwise why not.
    std::optional<std::string> attach(std::uint64_t size) {
        if (!backing_.mounted())
            return backing_.skip_reason();
        const auto image = backing_ / "ext4.img";
        std::ofstream(image).close();
        std::filesystem::resize_file(image, size);
        // Inode tables written now, so that what fails later is the data written back.
        if (std::system(
                fmt::format("mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0 '{}'", image.string())
                    .c_str()) != 0)
            return "mkfs.ext4 is missing or failed";
        std::array<char, 128> out{};
        if (FILE* p = ::popen(fmt::format("losetup -f --show '{}'", image.string()).c_str(), "r")) {
            if (std::fgets(out.data(), out.size(), p))
                device_ = std::string(out.data(), std::strcspn(out.data(), "\n"));
            ::pclose(p);
        }
        if (device_.empty())
            return "no loop device could be set up";
        return std::nullopt;
    }

    SmallDisk backing_;
    std::string device_;
};

} // namespace lantern_testing
