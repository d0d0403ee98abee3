#pragma once
// The AddOns folder around installs: the install lock that keeps one install at a time per
// folder, and the local developer channel that installs a workspace's build instead of a signed
// release.
#include "qv_core/json.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher::local {

inline constexpr std::string_view lock_file_name = ".lantern-install.lock";
inline constexpr std::string_view local_marker_name = ".lantern-local";
inline constexpr std::string_view workspace_file_name = ".lantern-workspace.json";
inline constexpr std::string_view deploy_marker_name = ".reruzaded-deploy.json";
inline constexpr std::string_view deploy_marker =
    R"({"commit":"local","dirty":true,"state":"complete"})";

// The held install lock: an exclusive advisory lock on this opening of the lock file, released
// when the guard is destroyed (the file is closed).
class InstallLock {
public:
    explicit InstallLock(int fd) : fd_(fd) {}
    InstallLock(InstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

private:
    int fd_;
};

// Refused at once, never waited for, while another opening holds it (in this process too).
std::expected<InstallLock, std::string> lock(const std::filesystem::path& addons_dir);

// Ends local development: removes ".lantern-local" when it is a file.
std::expected<void, std::string> release(const std::filesystem::path& addons_dir);

// Installs the developer workspace's build named by ".lantern-workspace.json". The caller holds
// the install lock.
std::expected<void, std::string> restore(const std::filesystem::path& addons_dir);

// "Reruzaded", or "Reruzaded_" followed by ASCII letters, digits and underscores.
bool valid_local_name(std::string_view name);

struct Workspace {
    std::filesystem::path source;             // holds "manifest.json" and the generated addons
    std::vector<std::filesystem::path> built; // searched in this order

    static qv_core::json::Result<Workspace> from_json(const qv_core::json::Value& v);
};

} // namespace quorvane_launcher::local
