#include "qv_release/install.hpp"

#include "qv_auction_ingest/signing.hpp"
#include "qv_release/source.hpp"
#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>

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
std::mutex step_hook_mutex;

// Runs the test seam for a step; a non-zero result is the errno the step fails with. Steps run on
// several threads at once while files are flushed; the seam hears them one at a time.
int injected(Step step, const fs::path& path) {
    if (!step_hook)
        return 0;
    std::lock_guard lock(step_hook_mutex);
    return step_hook(step, path);
}

// Calls `work` for every index below `count`, spread over at most `threads` threads (this one
// included).
void for_each_index(std::size_t count, std::size_t threads,
                    const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(run);
    run();
}

InstallError unsafe(std::string_view rel) {
    InstallError e{InstallError::Kind::UnsafePath};
    e.rel = rel;
    return e;
}

// Makes a folder's entries durable.
std::expected<void, InstallError> flush_folder(const fs::path& dir) {
    if (int err = injected(Step::FlushFolder, dir))
        return std::unexpected(io_at(dir, IoError::from_errno(err)));
    int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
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

// Creates the file with its parent folders and writes all the bytes; the descriptor stays open.
std::expected<int, InstallError> write_open(const fs::path& path, std::string_view bytes) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        if (auto r = create_folders(parent); !r)
            return std::unexpected(std::move(r.error()));
    }
    if (int err = injected(Step::WriteFile, path))
        return std::unexpected(io_at(path, IoError::from_errno(err)));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(io_at(path, IoError::from_errno(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(io_at(path, IoError::from_errno(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// A written file of the new folder, its descriptor still open: a failed write-back is recorded
// on the file's pages in memory, and once no descriptor holds the file the system may drop those
// pages and the record with them (another program's `sync` makes them idle sooner), after which
// a fresh descriptor's flush reports success. So each file is waited for through the descriptor
// that wrote it.
struct OpenFile {
    int fd = -1;
    fs::path path;
};

std::expected<void, InstallError> io_errno(const fs::path& path, int err) {
    return std::unexpected(io_at(path, IoError::from_errno(err)));
}

// Starts the write-back of a written file; the descriptor stays open.
std::expected<void, InstallError> start(const OpenFile& file) {
    if (auto r = qv_wow_paths::start_write_back(file.fd, file.path); !r)
        return io_errno(file.path, r.error().code.value());
    return {};
}

// Waits for a file's write-back and closes it.
std::expected<void, InstallError> wait_and_close(const OpenFile& file) {
    int err = injected(Step::FlushFile, file.path);
    if (!err) {
        if (auto r = qv_wow_paths::data_sync(file.fd, file.path); !r)
            err = r.error().code.value();
    }
    if (::close(file.fd) != 0 && !err)
        err = errno;
    if (err)
        return io_errno(file.path, err);
    return {};
}

// Up to this many flushes wait at once: enough to keep a disk's queue full, few enough that the
// threads cost nothing next to the files.
constexpr std::size_t flush_threads = 16;

// Flushes each item several at a time; the error reported is that of the first item in the list
// that failed, whatever the order in which the flushes finished. Every item is flushed, also
// after a failure, so that each open file is closed.
template <class Item, class Flush>
std::expected<void, InstallError> flush_each(const std::vector<Item>& items, Flush flush) {
    std::vector<std::optional<InstallError>> failed(items.size());
    for_each_index(items.size(), flush_threads, [&](std::size_t i) {
        if (auto r = flush(items[i]); !r)
            failed[i] = std::move(r.error());
    });
    for (auto& e : failed) {
        if (e)
            return std::unexpected(std::move(*e));
    }
    return {};
}

// Starts the write-back of written files on a thread of its own, so that the thread that fetches
// and writes them does not wait while the system submits each file's pages. A few dozen files
// wait to be started at the most; the started ones are kept open until they are waited for, and
// when many are open they are waited for here, several at a time.
class WriteBack {
public:
    WriteBack() : worker_([this] { run(); }) {}
    ~WriteBack() {
        for (auto& file : finish())
            ::close(file.fd);
    }
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    void hand(OpenFile file) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return waiting_.size() < most_waiting; });
        waiting_.push_back(std::move(file));
        // The worker sleeps only when it has run out of files.
        if (waiting_.size() == 1)
            ready_.notify_one();
    }

    // Every file handed over has been started; the files still open (the caller waits for and
    // closes them), and the first failure of a start or a wait, if any.
    std::vector<OpenFile> finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        ready_.notify_one();
        if (worker_.joinable())
            worker_.join();
        std::vector<OpenFile> out(std::make_move_iterator(open_.begin()),
                                  std::make_move_iterator(open_.end()));
        open_.clear();
        return out;
    }
    std::optional<InstallError> take_error() { return std::exchange(error_, std::nullopt); }

private:
    static constexpr std::size_t most_waiting = 64;
    // Far below the usual limit of 1024 descriptors a process may hold.
    static constexpr std::size_t most_open = 256;

    void run() {
        for (;;) {
            OpenFile file;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return finishing_ || !waiting_.empty(); });
                if (waiting_.empty())
                    return;
                file = std::move(waiting_.front());
                waiting_.pop_front();
                // The writer waits only when the queue is full.
                if (waiting_.size() == most_waiting - 1)
                    room_.notify_one();
            }
            note(start(file));
            open_.push_back(std::move(file));
            if (open_.size() == most_open) {
                std::vector<OpenFile> oldest(std::make_move_iterator(open_.begin()),
                                             std::make_move_iterator(open_.end()));
                open_.clear();
                if (auto r = flush_each(oldest, wait_and_close); !r)
                    note(std::move(r));
            }
        }
    }
    void note(std::expected<void, InstallError> r) {
        if (!r && !error_)
            error_ = std::move(r.error());
    }

    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<OpenFile> waiting_;
    bool finishing_ = false;
    std::deque<OpenFile> open_;         // the worker's until it is joined
    std::optional<InstallError> error_; // the worker's until it is joined
    std::thread worker_;                // last: it starts once the members above exist
};

// What an install wrote into its new folder, to be made durable before the swap: only these
// files and folders, so that the install never waits for other programs' writes to the same
// disk, and a write-back error of one of them is ours to see.
struct Staged {
    fs::path top;               // the new folder
    std::set<fs::path> folders; // every folder that gained an entry
    WriteBack write_back;

    // Writes a file of the new folder; the disk starts on it while the next ones are fetched and
    // written.
    std::expected<void, InstallError> write(const fs::path& file, std::string_view bytes) {
        auto fd = write_open(file, bytes);
        if (!fd)
            return std::unexpected(std::move(fd.error()));
        write_back.hand({*fd, file});
        for (fs::path dir = file.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
            if (!folders.insert(dir).second || dir == top)
                break;
        }
        return {};
    }

    // Files first, then their folders' entries.
    std::expected<void, InstallError> flush() {
        std::vector<OpenFile> open = write_back.finish();
        std::sort(open.begin(), open.end(),
                  [](const OpenFile& a, const OpenFile& b) { return a.path < b.path; });
        auto waited = flush_each(open, wait_and_close);
        if (auto e = write_back.take_error())
            return std::unexpected(std::move(*e));
        if (!waited)
            return waited;
        return flush_each(std::vector<fs::path>(folders.begin(), folders.end()), flush_folder);
    }
};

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
    const std::size_t threads = std::min<std::size_t>(
        std::max(1u, std::thread::hardware_concurrency()), jobs.size() / 16 + 1);
    for_each_index(jobs.size(), threads, [&](std::size_t i) {
        auto bytes = qv_wow_paths::read_whole_file(jobs[i].path);
        if (!bytes) {
            jobs[i].error = bytes.error();
            return;
        }
        jobs[i].hash = qv_auction_ingest::signing::sha256_hex(*bytes);
    });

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
    auto fd = write_open(path, bytes);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    const OpenFile file{*fd, path};
    auto started = start(file);
    if (::close(file.fd) != 0 && started)
        return io_errno(path, errno);
    return started;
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

namespace {

// Exchanges the entries at `a` and `live` in one step; an error names the live path.
std::expected<void, InstallError> exchange_with_live(const fs::path& a, const fs::path& live) {
    int err = injected(Step::Exchange, live);
    if (!err) {
        if (auto r = qv_wow_paths::exchange_paths(a, live); !r)
            err = r.error().code.value();
    }
    if (err)
        return std::unexpected(io_at(live, IoError::from_errno(err)));
    return {};
}

// Puts the new folder in place of what stands at the live path (a folder, a developer's link to
// one: renames never follow links), the previous content ending under `old`'s name, which is free.
// Where the file system can exchange two entries, the live path never stands empty: the new folder
// takes `old`'s name and the two are exchanged in one step. So a crash never leaves the previous
// content, the player's preserved files with it, waiting alone in `old` for a live folder that the
// player may put back by hand. Elsewhere the previous content moves aside and the new folder in,
// by two renames.
std::expected<void, InstallError> replace_live(const fs::path& new_folder, const fs::path& live,
                                               const fs::path& old) {
    if (auto r = rename_path(new_folder, old, live); !r)
        return r;
    auto exchanged = exchange_with_live(old, live);
    if (exchanged)
        return {};
    // Back where it was built, where a failed install removes it and the renames take it from.
    auto back = rename_path(old, new_folder, live);
    if (!back || !qv_wow_paths::cannot_exchange(exchanged.error().io.code.value()))
        return exchanged;
    if (auto r = rename_path(live, old, live); !r)
        return r;
    if (auto r = rename_path(new_folder, live, live); !r) {
        (void)rename_path(old, live, live);
        return r;
    }
    return {};
}

} // namespace

std::expected<void, InstallError> swap(const fs::path& new_folder, const fs::path& live,
                                       const fs::path& old) {
    if (auto r = recover_interrupted_swap(live, old); !r)
        return r;
    if (auto r = remove_tree(old); !r)
        return r;
    if (exists_no_follow(live)) {
        if (auto r = replace_live(new_folder, live, old); !r)
            return r;
    } else if (auto r = rename_path(new_folder, live, live); !r) {
        return r;
    }
    // The new folder's arrival must be durable before the previous content is deleted.
    if (auto r = flush_folder(live.parent_path()); !r)
        return r;
    if (auto r = flush_folder(old.parent_path()); !r)
        return r;
    return remove_tree(old);
}

namespace {

// Builds the new folder of one addon and makes it durable: the release's files (downloaded and
// verified, or copied from the live folder when current), then the preserved files that exist.
std::expected<void, InstallError> build_new_folder(const fs::path& live, const fs::path& old,
                                                   const fs::path& new_folder,
                                                   const AddonStatus::Change& change,
                                                   const AddonRelease& addon_release,
                                                   const FetchFile& fetch) {
    // The new folder's entry goes into the staging folder, and so on up while folders are made:
    // the staging folder's own entry is new on the first install into this AddOns folder.
    Staged staged{new_folder};
    for (fs::path dir = new_folder.parent_path(); dir.has_relative_path();
         dir = dir.parent_path()) {
        staged.folders.insert(dir);
        if (exists_no_follow(dir))
            break;
    }
    if (auto r = create_folders(new_folder); !r)
        return r;

    auto put = [&](const fs::path& dst, std::string_view bytes) {
        return staged.write(dst, bytes);
    };
    auto copy_from = [&](const fs::path& src, const fs::path& dst) {
        auto bytes = qv_wow_paths::read_whole_file(src);
        if (!bytes)
            return std::expected<void, InstallError>(std::unexpected(io_at(src, bytes.error())));
        return put(dst, *bytes);
    };
    auto copy_from_live = [&](std::string_view rel,
                              const fs::path& dst) -> std::expected<void, InstallError> {
        auto src = qv_wow_paths::safe_extract_path(live, rel);
        if (!src)
            return std::unexpected(unsafe(rel));
        return copy_from(*src, dst);
    };
    auto regular = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };

    for (const auto& [rel, entry] : addon_release.files) {
        auto dst = qv_wow_paths::safe_extract_path(new_folder, rel);
        if (!dst)
            return std::unexpected(unsafe(rel));
        if (!change.download.contains(rel)) {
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
            InstallError e{InstallError::Kind::Digest};
            e.rel = rel;
            e.expected = entry.sha256.str();
            e.actual = std::move(actual);
            return std::unexpected(std::move(e));
        }
        if (auto r = put(*dst, *bytes); !r)
            return r;
    }

    for (const auto& rel : addon_release.preserve) {
        auto src = qv_wow_paths::safe_extract_path(live, rel);
        if (!src)
            return std::unexpected(unsafe(rel));
        if (!regular(*src)) {
            // An old folder left by a crash between two renames may hold the only copy, when the
            // live folder was put back by hand since: the swap deletes that folder, so the file
            // goes with the new content.
            src = qv_wow_paths::safe_extract_path(old, rel);
            if (!src || !regular(*src))
                continue; // missing, or a folder
        }
        auto dst = qv_wow_paths::safe_extract_path(new_folder, rel);
        if (!dst)
            return std::unexpected(unsafe(rel));
        if (auto r = copy_from(*src, *dst); !r)
            return r;
    }

    // The new folder (its files, their folders and its entry in the staging folder) must be
    // durable before the swap makes the previous content deletable.
    return staged.flush();
}

} // namespace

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

    // A new folder that is not swapped in is removed before the error is returned: on a full disk
    // it would hold the last free space, and the player's game needs that space for its own
    // files. Should the removal fail, the error that stopped the install is still the one
    // reported; the next attempt removes what is left.
    auto result = build_new_folder(live, old, new_folder, *change, addon_release, fetch);
    if (result)
        result = swap(new_folder, live, old);
    if (!result && exists_no_follow(new_folder))
        (void)remove_tree(new_folder);
    return result;
}

} // namespace install
} // namespace qv_release
