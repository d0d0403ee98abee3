#pragma once
// The only code that reads installed addon folders for planning and the only code that changes
// them. A new addon folder is built in the staging folder and swapped in by renames; the live
// folder is never written into.
#include "qv_core/io_error.hpp"
#include "qv_release/manifest.hpp"
#include "qv_release/plan.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_release {

struct InstallError {
    enum class Kind { Io, Fetch, Digest, UnsafePath };
    Kind kind;
    std::filesystem::path path; // Io: the path on disk
    qv_core::IoError io;        // Io
    std::string rel;            // Fetch, Digest, UnsafePath: the release-relative path
    std::string message;        // Fetch: the fetch function's text
    std::string expected;       // Digest
    std::string actual;         // Digest

    std::string text() const;
};

// Fetches the bytes of one release file: called with its release-relative path and entry.
using FetchFile =
    std::function<std::expected<std::string, std::string>(std::string_view, const FileEntry&)>;

namespace install {

inline constexpr std::string_view staging_folder_name = ".reruzaded-staging";

InstallError io_at(const std::filesystem::path& path, qv_core::IoError e);

// The SHA-256 of every file in each named addon's folder (links followed); a missing folder gives
// no entry. Files are read once each, hashed on all cores.
std::expected<Installed, InstallError> hash_installed(const std::filesystem::path& root,
                                                      const std::vector<std::string>& names);

// Carries out one plan row: builds the new folder from fetched and verified files, current files
// and preserved files, makes it durable (each of its files and folders, nothing else on the
// disk), and swaps it in. A new folder that is not swapped in is removed before the error is
// returned. An up-to-date row touches nothing.
std::expected<void, InstallError> apply_addon(const std::filesystem::path& root,
                                              const AddonPlan& row,
                                              const AddonRelease& addon_release,
                                              const FetchFile& fetch);

// Puts `new_folder` in place of `live`, the previous content passing through `old`: by exchanging
// the two in one step, or, where the file system cannot, by two renames (when the second fails
// the previous content is moved back). A leftover at `old` is removed first.
std::expected<void, InstallError> swap(const std::filesystem::path& new_folder,
                                       const std::filesystem::path& live,
                                       const std::filesystem::path& old);

// A swap interrupted between its two renames leaves the live folder missing and the previous
// content in `old`: move it back. Nothing happens otherwise.
std::expected<void, InstallError> recover_interrupted_swap(const std::filesystem::path& live,
                                                           const std::filesystem::path& old);

// Removes a folder and everything in it; links are removed, never followed. A missing path is
// success.
std::expected<void, InstallError> remove_tree(const std::filesystem::path& path);

// Writes one file (creating its parent folders) and starts its write-back without waiting for
// it: apply_addon waits for all the new folder's files together before the swap.
std::expected<void, InstallError> write_file(const std::filesystem::path& path,
                                             std::string_view bytes);

// Test seam: called before each change an install makes on disk. A non-zero return makes that
// step fail with that errno value. Unset in the program.
enum class Step { CreateFolder, WriteFile, FlushFile, FlushFolder, Rename, Exchange, Remove };
using StepHook = std::function<int(Step, const std::filesystem::path&)>;
void set_step_hook(StepHook hook);

} // namespace install
} // namespace qv_release
