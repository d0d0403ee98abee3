#include "qv_release/install.hpp"

#include "qv_auction_ingest/signing.hpp"
#include "qv_release/source.hpp"
#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace qv_release {

namespace fs = std::filesystem;
using qv_core::IoError;

std::string InstallError::text() const {
    switch (kind) {
    case Kind::Io:
        return fmt::format("{}: {}", path.string(), io.text());
    case Kind::Fetch:
        return fmt::format("could not download {}: {}", rel, message);
    case Kind::Digest:
        return fmt::format("{} did not match its release digest (expected {}, got {})", rel,
                           expected, actual);
    case Kind::UnsafePath:
        return fmt::format("release path {} escapes the addon folder", rel);
    }
    return "install failed";
}

namespace install {

namespace {

StepHook step_hook;

// Runs the test seam for a step; a non-zero result is the errno the step fails with.
int injected(Step step, const fs::path& path) {
    return step_hook ? step_hook(step, path) : 0;
}

InstallError unsafe(std::string_view rel) {
    InstallError e{InstallError::Kind::UnsafePath};
    e.rel = rel;
    return e;
}

std::expected<void, InstallError> flush_folder(const fs::path& dir) {
    if (int err = injected(Step::FlushFolder, dir))
        return std::unexpected(io_at(dir, IoError::from_errno(err)));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_at(dir, IoError::from_errno(errno)));
    auto r = qv_wow_paths::full_sync(fd, dir);
    ::close(fd);
    if (!r)
        return std::unexpected(io_at(dir, IoError::from_errno(r.error().code.value())));
    return {};
}

std::expected<void, InstallError> rename_path(const fs::path& from, const fs::path& to,
                                              const fs::path& reported) {
    int err = injected(Step::Rename, from);
    if (!err && ::rename(from.c_str(), to.c_str()) != 0)
        err = errno;
    if (err)
        return std::unexpected(io_at(reported, IoError::from_errno(err)));
    return {};
}

// A folder with its missing parents (0777 less the file-creation mask).
std::expected<void, InstallError> create_folders(const fs::path& dir) {
    std::error_code ec;
    int err = injected(Step::CreateFolder, dir);
    if (!err) {
        fs::create_directories(dir, ec);
        err = ec.value();
    }
    if (err)
        return std::unexpected(io_at(dir, IoError::from_errno(err)));
    return {};
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Everything written under `dir` so far, on stable storage: one flush of its file system stands
// for a flush of each file and folder of the tree, at the cost of one.
std::expected<void, InstallError> flush_tree(const fs::path& dir) {
    if (int err = injected(Step::SyncFileSystem, dir))
        return std::unexpected(io_at(dir, IoError::from_errno(err)));
    if (auto r = qv_wow_paths::sync_file_system(dir); !r)
        return std::unexpected(io_at(dir, IoError::from_errno(r.error().code.value())));
    return {};
}

} // namespace

void set_step_hook(StepHook hook) {
    step_hook = std::move(hook);
}

InstallError io_at(const fs::path& path, IoError e) {
    InstallError out{InstallError::Kind::Io};
    out.path = path;
    out.io = std::move(e);
    return out;
}

std::expected<Installed, InstallError> hash_installed(const fs::path& root,
                                                      const std::vector<std::string>& names) {
    struct Job {
        std::size_t addon;
        std::string rel;
        fs::path path;
        std::string hash;
        std::optional<IoError> error;
    };
    std::vector<std::string> found;
    std::vector<Job> jobs;
    for (const auto& name : names) {
        fs::path dir = root / name;
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            continue; // not installed
        auto listed = source::walk_files(dir);
        if (!listed)
            return std::unexpected(io_at(dir, listed.error()));
        for (auto& [rel, path] : *listed) {
            jobs.push_back(Job{found.size(), std::move(rel), std::move(path), {}, {}});
        }
        found.push_back(name);
    }

    // Hashing is the whole cost of planning an installed tree: spread the files over the cores.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            auto bytes = qv_wow_paths::read_whole_file(jobs[i].path);
            if (!bytes) {
                jobs[i].error = bytes.error();
                continue;
            }
            jobs[i].hash = qv_auction_ingest::signing::sha256_hex(*bytes);
        }
    };
    std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                jobs.size() / 16 + 1);
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
    }

    Installed out;
    for (const auto& name : found)
        out[name];
    for (auto& job : jobs) {
        if (job.error)
            return std::unexpected(io_at(job.path, *job.error));
        out[found[job.addon]].insert_or_assign(std::move(job.rel), std::move(job.hash));
    }
    return out;
}

std::expected<void, InstallError> remove_tree(const fs::path& path) {
    if (int err = injected(Step::Remove, path)) {
        return std::unexpected(io_at(path, IoError::from_errno(err)));
    }
    // remove_all looks at every entry without following it, so a link (at the top or inside) is
    // removed as a link and what it points to is left alone.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(io_at(path, IoError::from_code(ec)));
    }
    return {};
}

std::expected<void, InstallError> write_file(const fs::path& path, std::string_view bytes) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        if (auto r = create_folders(parent); !r)
            return r;
    }
    if (int err = injected(Step::WriteFile, path)) {
        return std::unexpected(io_at(path, IoError::from_errno(err)));
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(io_at(path, IoError::from_errno(errno)));
    auto fail = [&](int err) {
        ::close(fd);
        return std::unexpected(io_at(path, IoError::from_errno(err)));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return std::unexpected(io_at(path, IoError::from_errno(errno)));
    return {};
}

std::expected<void, InstallError> recover_interrupted_swap(const fs::path& live,
                                                           const fs::path& old) {
    if (exists_no_follow(live) || !exists_no_follow(old))
        return {};
    // `old` is the only copy of the previous install, preserved files included.
    if (auto r = rename_path(old, live, live); !r)
        return r;
    return flush_folder(live.parent_path());
}

std::expected<void, InstallError> swap(const fs::path& new_folder, const fs::path& live,
                                       const fs::path& old) {
    if (auto r = recover_interrupted_swap(live, old); !r)
        return r;
    if (auto r = remove_tree(old); !r)
        return r;
    // Whatever stands at the live path (a folder, a developer's link to one) is moved aside as it
    // is; a rename never follows a link.
    const bool had_live = exists_no_follow(live);
    if (had_live) {
        if (auto r = rename_path(live, old, live); !r)
            return r;
        if (auto r = rename_path(new_folder, live, live); !r) {
            (void)rename_path(old, live, live);
            return r;
        }
    } else if (auto r = rename_path(new_folder, live, live); !r) {
        return r;
    }
    // Both renames must be durable before the previous content is deleted.
    if (auto r = flush_folder(live.parent_path()); !r)
        return r;
    if (auto r = flush_folder(old.parent_path()); !r)
        return r;
    return remove_tree(old);
}

std::expected<void, InstallError> apply_addon(const fs::path& root, const AddonPlan& row,
                                              const AddonRelease& addon_release,
                                              const FetchFile& fetch) {
    // The name becomes a folder of the AddOns folder; it must be one plain name of its own.
    if (manifest::addon_name_problem(row.name))
        return std::unexpected(unsafe(row.name));
    const fs::path live = root / row.name;
    const fs::path staging = root / staging_folder_name;
    const fs::path new_folder = staging / row.name;
    const fs::path old = staging / fmt::format("{}.old", row.name);

    const auto* change = row.state.change();
    if (!change)
        return {};

    // Preserved files are read from the live folder: bring it back first if an earlier swap
    // stopped half-way.
    if (auto r = recover_interrupted_swap(live, old); !r)
        return r;
    if (auto r = remove_tree(new_folder); !r)
        return r;
    if (auto r = create_folders(new_folder); !r)
        return r;

    auto copy_from_live = [&](std::string_view rel,
                              const fs::path& dst) -> std::expected<void, InstallError> {
        auto src = qv_wow_paths::safe_extract_path(live, rel);
        if (!src)
            return std::unexpected(unsafe(rel));
        auto bytes = qv_wow_paths::read_whole_file(*src);
        if (!bytes)
            return std::unexpected(io_at(*src, bytes.error()));
        return write_file(dst, *bytes);
    };

    for (const auto& [rel, entry] : addon_release.files) {
        auto dst = qv_wow_paths::safe_extract_path(new_folder, rel);
        if (!dst)
            return std::unexpected(unsafe(rel));
        if (!change->download.contains(rel)) {
            if (auto r = copy_from_live(rel, *dst); !r)
                return r;
            continue;
        }
        auto bytes = fetch(rel, entry);
        if (!bytes) {
            InstallError e{InstallError::Kind::Fetch};
            e.rel = rel;
            e.message = bytes.error();
            return std::unexpected(std::move(e));
        }
        std::string actual = qv_auction_ingest::signing::sha256_hex(*bytes);
        if (actual != entry.sha256) {
            if (auto r = remove_tree(new_folder); !r)
                return r;
            InstallError e{InstallError::Kind::Digest};
            e.rel = rel;
            e.expected = entry.sha256.str();
            e.actual = std::move(actual);
            return std::unexpected(std::move(e));
        }
        if (auto r = write_file(*dst, *bytes); !r)
            return r;
    }

    for (const auto& rel : addon_release.preserve) {
        auto src = qv_wow_paths::safe_extract_path(live, rel);
        if (!src)
            return std::unexpected(unsafe(rel));
        std::error_code ec;
        if (!fs::is_regular_file(*src, ec))
            continue; // missing, or a folder
        auto dst = qv_wow_paths::safe_extract_path(new_folder, rel);
        if (!dst)
            return std::unexpected(unsafe(rel));
        if (auto r = copy_from_live(rel, *dst); !r)
            return r;
    }

    // The new folder (its files, their folders and its entry in the staging folder) must be
    // durable before the swap makes the previous content deletable.
    if (auto r = flush_tree(new_folder); !r)
        return r;
    return swap(new_folder, live, old);
}

} // namespace install
} // namespace qv_release
