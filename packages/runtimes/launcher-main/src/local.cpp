/*
 * Guards an AddOns folder with a lock file and fills it from a developer's workspace rather than a
 * signed release. restore reads the workspace file, then the source manifest it points to, checks
 * the add-on names, gathers the built files and plans the install, all before it writes its first
 * marker. It then applies the plan and labels the installed add-ons. The local marker outlives the
 * call and stays until release removes it. restore takes no lock itself, so its caller must
 * already hold the guard that lock returns.
 */
#include "local.hpp"

#include "sync.hpp"

#include "qv_release/source.hpp"
#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvane_launcher::local {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_release::Blob;
using qv_release::Tier;

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the other one is taken over. Without the
        // self-assignment test, this close would drop the very lock being kept.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        // -1 means that nothing is held, so the moved-from guard's destructor does not close the
        // descriptor a second time.
        other.fd_ = -1;
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<InstallLock, std::string> lock(const fs::path& addons_dir) {
    const fs::path path = addons_dir / lock_file_name;
    // O_CLOEXEC keeps the descriptor out of programs the launcher starts. An inherited copy would
    // share the lock and hold it after this guard is gone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(fmt::format("Cannot lock this WoW install: {}",
                                           qv_core::IoError::from_errno(errno).text()));
    }
    // flock locks belong to the open file description, so a second opening in this very process
    // is refused as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return std::unexpected(
                std::string("lock acquisition failed because the operation would block"));
        }
        return std::unexpected(std::string("lock acquisition failed due to I/O error"));
    }
    return InstallLock(fd);
}

std::expected<void, std::string> release(const fs::path& addons_dir) {
    const fs::path marker = addons_dir / local_marker_name;
    std::error_code ec;
    // A missing marker counts as success, so release can be called repeatedly.
    if (!fs::is_regular_file(marker, ec))
        return {};
    if (::unlink(marker.c_str()) != 0)
        return std::unexpected(qv_core::IoError::from_errno(errno).text());
    return {};
}

bool valid_local_name(std::string_view name) {
    constexpr std::string_view base = "Reruzaded";
    if (name == base)
        return true;
    if (!name.starts_with("Reruzaded_"))
        return false;
    // The name becomes a folder under the AddOns folder, so separators and dots must not pass:
    // "Reruzaded_Core2" is accepted, "Reruzaded_../x" fails at its first dot.
    for (char c : name.substr(base.size() + 1)) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

json::Result<Workspace> Workspace::from_json(const json::Value& v) {
    return json::read_record<Workspace>(
        v, "a workspace", {.min = 2, .max = 2}, [](json::Record& rec, Workspace& w) {
            w.source = rec.required<std::string>("source");
            auto built = rec.required<std::vector<std::string>>("built");
            w.built = {built.begin(), built.end()};
        });
}

std::expected<void, std::string> restore(const fs::path& addons_dir) {
    auto ws_text = qv_wow_paths::read_whole_file(addons_dir / workspace_file_name);
    if (!ws_text) {
        return std::unexpected(
            fmt::format("Run brask run deploy-dev first ({})", ws_text.error().text()));
    }
    auto ws = json::read_text<Workspace>(*ws_text);
    if (!ws)
        return std::unexpected(ws.error().message);

    auto manifest_text = qv_wow_paths::read_whole_file(ws->source / "manifest.json");
    if (!manifest_text)
        return std::unexpected(manifest_text.error().text());
    if (!json::valid_utf8(*manifest_text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    auto source_manifest = qv_release::SourceManifest::parse(*manifest_text);
    if (!source_manifest)
        return std::unexpected(source_manifest.error().text());
    if (source_manifest->addons.empty())
        return std::unexpected(std::string("Invalid local add-on name"));
    // All names are checked before anything is collected, so one bad name stops the whole install.
    for (const auto& addon : source_manifest->addons) {
        if (!valid_local_name(addon.name))
            return std::unexpected(std::string("Invalid local add-on name"));
    }

    auto collected = qv_release::source::collect_release(*source_manifest, ws->source, ws->built,
                                                         "local", "local", 0);
    if (!collected)
        return std::unexpected(collected.error().text());
    // The fetch callback below refers to this list, so it has to live until apply returns.
    const std::vector<Blob> blobs = std::move(collected->blobs);

    // A refused plan returns here, before the local marker exists.
    auto checked = sync::plan_install(std::move(collected->manifest), addons_dir);
    if (!checked)
        return std::unexpected(checked.error());

    // Written before any addon is touched: while it is there, release checks stay refused.
    if (auto r = qv_wow_paths::atomic_write_file(addons_dir / local_marker_name, "local"); !r) {
        return std::unexpected(r.error().text());
    }

    // Stands in for a download: finds the file by tier and hash together and reads it from disk
    // when asked. A file deleted since collection surfaces here as a read error.
    auto fetch = [&blobs](Tier tier, std::string_view hash,
                          std::uint64_t) -> std::expected<std::string, std::string> {
        for (const auto& b : blobs) {
            if (b.tier == tier && b.sha256 == hash) {
                auto bytes = qv_wow_paths::read_whole_file(b.path);
                if (!bytes)
                    return std::unexpected(bytes.error().text());
                return std::move(*bytes);
            }
        }
        return std::unexpected(std::string("Missing local file"));
    };
    // A failure leaves the local marker in place, so a half-applied folder still counts as local.
    if (auto r = sync::apply(addons_dir, *checked, fetch, [](const Progress&) {}); !r)
        return r;

    for (const auto& [name, addon] : checked->manifest.addons) {
        // An up-to-date addon may still be a developer's link to a build folder: a marker written
        // through it would land in the build and stop the next local release as unshippable.
        std::error_code ec;
        if (fs::is_symlink(addons_dir / name, ec))
            continue;
        auto r =
            qv_wow_paths::atomic_write_file(addons_dir / name / deploy_marker_name, deploy_marker);
        if (!r)
            return std::unexpected(r.error().text());
    }
    return {};
}

} // namespace quorvane_launcher::local
