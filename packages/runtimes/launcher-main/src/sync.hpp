#pragma once
// A verified release joined to the AddOns folder of a game installation: plan it against what is
// installed, apply the plan addon by addon, and keep the install history of that folder.
#include "api.hpp"
#include "qv_core/io_error.hpp"
#include "qv_core/json.hpp"
#include "qv_release/manifest.hpp"
#include "qv_release/plan.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_launcher {

// One record of the install history.
struct Installation {
    std::string release;
    std::optional<std::string> previous; // the release this install replaced, when known
    std::uint64_t installed_at = 0;      // seconds since 1970 (UTC)
    std::string digest;                  // the addon digest right after the install

    static qv_core::json::Result<Installation> from_json(const qv_core::json::Value& v);
    friend bool operator==(const Installation&, const Installation&) = default;
};

using History = std::map<std::string, Installation>;

// A release checked against an AddOns folder.
struct Checked {
    std::string release;
    std::string channel;
    qv_release::Plan plan;
    qv_release::ReleaseManifest manifest;
    std::array<std::optional<std::string>, 2> revisions; // add-on and guides components
    History installations;
    std::map<std::string, std::string> digests; // addon -> digest of its installed files

    // data_dir / "installs-{sha256 hex of the AddOns path's bytes}.json"
    static std::filesystem::path history_path(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& addons_dir);
    // Replaces `checked.installations` with the stored history, keeping only the records whose
    // digest matches the addon's folder now. Never fails: an unreadable file is no history.
    static void recall(Checked& checked, const std::filesystem::path& data_dir,
                       const std::filesystem::path& addons_dir);
};

struct Progress {
    std::string addon;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};

namespace sync {

// Finds a file's bytes by the tier of its addon, and its SHA-256 text and size as the release
// gives them; a download is read no further than that size.
using FetchBlob = std::function<std::expected<std::string, std::string>(
    qv_release::Tier, std::string_view, std::uint64_t)>;
using ProgressFn = std::function<void(const Progress&)>;

// What fetching a file ahead gave: nothing more to hold when FetchBlob will now find it quickly
// (in the download cache, or it was cached already) or should deal with it itself (its download
// did not match its hash, or is too large to hold), the bytes when it would not find them (they
// could not be cached), or the download's message.
using Arrival = std::expected<std::optional<std::string>, std::string>;
// Fetches release files ahead of the installs, many at a time: `files` holds each file's tier,
// SHA-256 text and size as the release gives them, in the order the installs take them. `arrived`
// is called once for each file, from the thread the batch runs on, as soon as the batch knows what
// it gives (at once for a file it leaves to FetchBlob), with its index in `files`. The batch ends
// at its first failure or wrong download: the files it then gave no arrival for are fetched
// through FetchBlob, so the install meets the failure in its own order. A stop requested
// through `stop` ends the batch promptly, abandoning the downloads running; the files it then
// gave no arrival for are fetched through FetchBlob.
using PrefetchBlobs = std::function<void(const std::vector<BlobFile>& files,
                                         const std::function<void(std::size_t, Arrival)>& arrived,
                                         std::stop_token stop)>;

// How many bytes of fetched files the install holds in memory at most while they wait for their
// addon (files that could not be cached); any more that arrive are left to FetchBlob, which
// fetches them again when their addon is installed. The downloads ahead keep to the same bound
// for what they read into memory.
inline constexpr std::uint64_t held_bytes_ahead = 4 * 1024 * 1024;

// The SHA-256 of the compact JSON of an addon's relative paths and file hashes.
std::string addon_digest(const qv_release::InstalledFiles& files);

std::expected<Checked, std::string> plan_install(qv_release::ReleaseManifest manifest,
                                                 const std::filesystem::path& addons_dir);

// Runs only under the install lock of `addons_dir`. Stops at the first addon that fails with
// "{addon}: {error}"; addons applied before it stay installed. With `prefetch`, the downloads of
// every addon of the plan run ahead on a thread of their own while the addons are built and
// swapped in plan order; each install waits only for its own files. Fetch and progress are still
// called on the calling thread, one report per file as the install takes it, so a failed file
// fails its addon with the message a sequential fetch would give. The batch is stopped and
// waited for before this returns.
std::expected<void, std::string> apply(const std::filesystem::path& addons_dir,
                                       const Checked& checked, const FetchBlob& fetch,
                                       const ProgressFn& progress,
                                       const PrefetchBlobs& prefetch = {});

// What the page receives for a Checked: revisions, release, channel and plan.
std::string reply_json(const Checked& checked);
std::string progress_json(const Progress& p);

// The history file's text: compact, names in byte order.
std::string history_json(const History& history);
qv_core::json::Result<History> parse_history(std::string_view text);

// The history after an install: `before` is the check made before it (with its recalled
// history), `after` the plan of the same release made afterwards.
History next_history(const Checked& before, const Checked& after, std::uint64_t now);

// The clock for "installedAt": whole seconds since 1970, 0 when the clock reads earlier.
std::uint64_t seconds_now();

// Writes the history atomically. A failure is reported on standard error and is not an install
// failure, so nothing is returned.
void store_history(const std::filesystem::path& data_dir, const std::filesystem::path& addons_dir,
                   const History& history);

} // namespace sync
} // namespace quorvane_launcher
