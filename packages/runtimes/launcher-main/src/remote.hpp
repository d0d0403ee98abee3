#pragma once
// Installing from the service: the release check (account, channel, the channel's delivery, its
// signatures, the merge of a split delivery, the plan and the recalled history) and the remote
// install built on it, with the download cache "blobs" and the "sync-progress" events.
#include "api.hpp"
#include "platform/app.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "sync.hpp"
#include "wow.hpp"

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvane_launcher {

namespace sync {

// An addon whose name begins with this (byte for byte) belongs to the guides release.
inline constexpr std::string_view guide_prefix = "Reruzaded_Guides_";
bool is_guide_component(std::string_view addon_name);

// Verifies both manifests of a split delivery for `channel` with the release signer's key
// (64 hex digits), checks that they fit together, and merges the guides into the core release.
std::expected<qv_release::ReleaseManifest, std::string>
delivery(Delivery::Split split, std::string_view channel, std::string_view key_hex);

} // namespace sync

namespace commands {

inline constexpr std::string_view no_game_message =
    "The launcher could not find World of Warcraft. Choose its folder.";
inline constexpr std::string_view sign_in_message = "Sign in to continue";

// The release signer's public key of this build (64 hex digits).
std::string release_key();

// The channel a check asks the service for; refuses an explicit "beta" without the account's
// beta right.
std::expected<Channel, std::string> choose_channel(Channel saved, std::optional<Channel> override,
                                                   bool beta);

struct CheckedInstall {
    Checked checked;
    WowInstall install;
};

// What an install of the chosen channel's release would change. Reads the folder only.
std::expected<CheckedInstall, std::string>
checked(Launcher& launcher, std::optional<Channel> override, std::string_view key_hex);

// Checks and installs into `install`'s AddOns folder; the caller holds its install lock. Sends
// "sync-progress" through `app` and rewrites the folder's install history.
std::expected<Checked, std::string> install_remote(Launcher& launcher, platform::App& app,
                                                   const WowInstall& install,
                                                   std::optional<Channel> override,
                                                   std::string_view key_hex);

// A release file by its hash: from data_dir/"blobs" when the cached bytes still match, else from
// the service with the access token of the sign-in named by `marker`, read no further than
// `size`, the file's size in its release; a matching download is cached.
std::expected<std::string, std::string> fetch_blob(Launcher& launcher, const std::string& marker,
                                                   qv_release::Tier tier, std::string_view hash,
                                                   std::uint64_t size);

// The files of `files` (tier, hash and size) that are not in data_dir/"blobs" yet, downloaded in
// parallel with the access token of the sign-in named by `marker`, each read no further than its
// size. Each goes straight into a cache file, its hash checked as it arrives, and arrives with
// nothing more once it is there. While the cache cannot be written, small files are read into
// memory and handed back (at most sync::held_bytes_ahead at once), and larger ones arrive with
// nothing. A file that is cached already, or whose hash could not name a cache file, arrives at
// once with nothing: `fetch_blob` deals with it. The first failed or wrong download (which
// arrives with nothing, for `fetch_blob` to report), a sign-in that is no longer current, or a
// stop requested through `stop`, stops the downloads.
void prefetch_blobs(Launcher& launcher, const std::string& marker,
                    const std::vector<BlobFile>& files,
                    const std::function<void(std::size_t, sync::Arrival)>& arrived,
                    std::stop_token stop);

// Sends `p` to the page as "sync-progress"; a failed emission is only reported on standard error.
void report_progress(platform::App& app, const Progress& p);

} // namespace commands
} // namespace quorvane_launcher
