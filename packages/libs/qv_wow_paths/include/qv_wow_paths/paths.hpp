#pragma once
#include "qv_core/io_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_wow_paths {

enum class Flush {
    Durable, // on stable storage, name included, before the call returns
    // Left to the system's own write-back: for files whose every reader checks their bytes (a
    // cache verified by hash), where a power loss costs only a file to fetch again.
    WriteBack,
};

// Writes `contents` to `path` through the temporary sibling ".{name}.reruzaded-tmp", flushed to
// stable storage before it is renamed into place (unless `flush` says otherwise), so a reader
// sees the old file or the new one. On failure the target is untouched and the temporary is
// removed; the error names the file.
std::expected<void, qv_core::IoError> atomic_write_file(const std::filesystem::path& path,
                                                        std::string_view contents,
                                                        Flush flush = Flush::Durable);

// Reads a whole regular file; anything else (a folder, a pipe, a device) is an error, given at
// once. The error is the operating system's, without the path (callers name it).
std::expected<std::string, qv_core::IoError> read_whole_file(const std::filesystem::path& path);

// Creates `path` holding exactly `contents`, or leaves an existing file alone: the contents are
// written and flushed under a unique temporary name, then linked into place, which fails when
// the name exists. So a reader never sees a partly written file, and of two creators only one
// wins. True when this call created the file, false when it already existed.
std::expected<bool, qv_core::IoError> atomic_create_file(const std::filesystem::path& path,
                                                         std::string_view contents);

// At most `limit` bytes of a regular file, read through one descriptor with the bound on what is
// read (the file may grow while it is read). None when the file holds more than `limit` bytes
// or is not a regular file; an error when it cannot be opened or read.
std::expected<std::optional<std::string>, qv_core::IoError>
read_file_bounded(const std::filesystem::path& path, std::size_t limit);

// The temporary sibling used by atomic_write_file for `path`.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Joins a release-relative path to `base_dir`; refuses empty, absolute, ".."-bearing and
// NUL-bearing paths and paths with no component. Backslashes count as separators.
std::optional<std::filesystem::path> safe_extract_path(const std::filesystem::path& base_dir,
                                                       std::string_view rel);

// Where a game installation is looked for when none was chosen, in order.
std::vector<std::filesystem::path> default_wow_roots();

// Forces a file's data (or a folder's entries) to stable storage: F_FULLFSYNC on macOS, fsync
// elsewhere; repeated when a signal interrupts it.
std::expected<void, qv_core::IoError> full_sync(int fd, const std::filesystem::path& what);
// As full_sync, for a file's content alone (fdatasync on Linux): its data and what is needed to
// read it back (the size), without its other attributes.
std::expected<void, qv_core::IoError> data_sync(int fd, const std::filesystem::path& what);
// Opens `path` (file or folder) read-only and syncs it.
std::expected<void, qv_core::IoError> sync_path(const std::filesystem::path& path);
// Starts writing a file's dirty pages back without waiting for them (Linux: sync_file_range), so
// that a later data_sync of the same file finds little left to do. Elsewhere it does nothing.
std::expected<void, qv_core::IoError> start_write_back(int fd, const std::filesystem::path& what);

// Swaps the entries `a` and `b` of their folders in one step, whatever they are (links are not
// followed): renameat2 with RENAME_EXCHANGE on Linux, renamex_np with RENAME_SWAP on macOS. A file
// system that cannot do it refuses with EINVAL, ENOSYS or ENOTSUP (see `cannot_exchange`).
std::expected<void, qv_core::IoError> exchange_paths(const std::filesystem::path& a,
                                                     const std::filesystem::path& b);
// True for the errors with which a file system refuses to exchange two entries.
bool cannot_exchange(int err);

} // namespace qv_wow_paths
