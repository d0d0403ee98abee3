#include "remote.hpp"

#include "diagnostics.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_wow_paths/components.hpp"
#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

namespace quorvane_launcher {

namespace fs = std::filesystem;
using qv_auction_ingest::signing::sha256_hex;
using qv_release::ReleaseManifest;
using qv_release::Tier;

namespace sync {

// The name prefix alone decides which manifest may supply a component: delivery() takes guides
// from the guides manifest and everything else from core.
bool is_guide_component(std::string_view addon_name) {
    return addon_name.starts_with(guide_prefix);
}

std::expected<ReleaseManifest, std::string>
delivery(Delivery::Split split, std::string_view channel, std::string_view key_hex) {
    ReleaseManifest& core = split.core;
    const ReleaseManifest& guides = split.guides;
    // Both manifests are verified as received, before the merge changes anything. The channel is
    // compared as well, because a valid signature does not show that the manifest belongs to the
    // requested channel.
    if (auto v = qv_release::manifest::verify(core, key_hex); !v)
        return std::unexpected(v.error().text());
    if (core.channel != channel)
        return std::unexpected(std::string("Wrong release channel"));
    if (auto v = qv_release::manifest::verify(guides, key_hex); !v)
        return std::unexpected(v.error().text());
    if (guides.channel != channel)
        return std::unexpected(std::string("Wrong release channel"));

    // A minimum of 0 is refused outright; otherwise format must lie within the limits, both
    // included. With minimum 2 and maximum 4, formats 2 to 4 pass and 5 does not.
    const bool compatible = split.minimum != 0 && core.interface == guides.interface &&
                            split.minimum <= split.format && split.format <= split.maximum;
    if (!compatible)
        return std::unexpected(std::string("Incompatible guides and add-on"));

    auto holds = [](const ReleaseManifest& m, bool guide) {
        for (const auto& [name, addon] : m.addons) {
            if (is_guide_component(name) == guide)
                return true;
        }
        return false;
    };
    // Guides must bring at least one guide and core at least one other component; otherwise the
    // merge could yield a release with one half missing.
    if (!holds(guides, true) || !holds(core, false))
        return std::unexpected(std::string("Missing release component"));

    // Guides listed in core are dropped, and the loop below skips other components listed in the
    // guides manifest, so neither side can override the other's part.
    std::erase_if(core.addons, [](const auto& entry) { return is_guide_component(entry.first); });
    for (const auto& [name, addon] : guides.addons) {
        if (is_guide_component(name))
            core.addons.insert_or_assign(name, addon);
    }
    // Core release 1.4 and guides release 2.0 become "1.4+2.0". The merged manifest is no longer
    // the one that was signed, so the signature is cleared and the result cannot be verified
    // again.
    core.release = fmt::format("{}+{}", core.release, guides.release);
    core.signature_hex.clear();
    // core is a reference, which a plain return would copy; the move hands over the manifest held
    // in split.
    return std::move(core);
}

} // namespace sync

namespace commands {

std::string release_key() {
    return std::string(LANTERN_RELEASE_PUBKEY);
}

// Without beta access a saved Beta or Local channel falls back to Stable, and so does an override
// of Local; only an explicit override of Beta is an error. With access and no override, the saved
// channel is used.
std::expected<Channel, std::string> choose_channel(Channel saved, std::optional<Channel> override,
                                                   bool beta) {
    if (!override)
        return beta ? saved : Channel::Stable;
    switch (*override) {
    case Channel::Beta:
        if (!beta)
            return std::unexpected(std::string("Canary access required"));
        return Channel::Beta;
    case Channel::Local:
        return beta ? Channel::Local : Channel::Stable;
    case Channel::Stable:
        break;
    }
    return Channel::Stable;
}

// The steps build on each other: the session gives the token, the token the account, the account's
// beta flag limits the channel, and the manifest is requested for that channel. The first failure
// ends the call with its message.
std::expected<CheckedInstall, std::string>
checked(Launcher& launcher, std::optional<Channel> override, std::string_view key_hex) {
    const Settings settings = launcher.settings();
    if (!settings.wow_root)
        return std::unexpected(std::string(no_game_message));
    auto install = wow::find(*settings.wow_root);
    if (!install)
        return std::unexpected(std::string(no_game_message));
    const std::string key(key_hex);

    // A credential store that cannot be read or a renewal that cannot reach the service is
    // reported as such: only a missing session asks the user to sign in.
    auto access = launcher.access();
    if (!access)
        return std::unexpected(access.error().text());
    if (!*access)
        return std::unexpected(std::string(sign_in_message));
    const std::optional<SecretString>& token = *access;
    auto account = launcher.api().me(token->view());
    if (!account)
        return std::unexpected(account.error().text());
    if (!*account)
        return std::unexpected(std::string(sign_in_message));

    // The channel comes from a second settings() call made after the account request, not from the
    // copy taken at the top.
    auto channel = choose_channel(launcher.settings().channel, override, (*account)->beta);
    if (!channel)
        return std::unexpected(channel.error());
    const std::string_view name = channel_name(*channel);

    auto fetched = launcher.api().manifest(name, token->view());
    if (!fetched)
        return std::unexpected(fetched.error().text());

    ReleaseManifest release;
    // single() is null when the release comes as two manifests. Either branch checks signature and
    // channel before release is filled, so plan_install() gets a verified manifest only.
    if (const ReleaseManifest* single = fetched->delivery.single()) {
        if (auto v = qv_release::manifest::verify(*single, key); !v) {
            return std::unexpected(
                fmt::format("the release could not be verified ({})", v.error().text()));
        }
        if (single->channel != name) {
            return std::unexpected(
                fmt::format("expected a {} release, received {}", name, single->channel));
        }
        release = *single;
    } else {
        auto merged = sync::delivery(*fetched->delivery.split(), name, key);
        if (!merged)
            return std::unexpected(merged.error());
        release = std::move(*merged);
    }

    auto plan = sync::plan_install(std::move(release), install->addons_dir);
    if (!plan)
        return std::unexpected(plan.error());
    plan->revisions = {fetched->addon_revision, fetched->guides_revision};
    Checked::recall(*plan, launcher.data_dir(), install->addons_dir);
    return CheckedInstall{std::move(*plan), std::move(*install)};
}

std::expected<Checked, std::string> install_remote(Launcher& launcher, platform::App& app,
                                                   const WowInstall& install,
                                                   std::optional<Channel> override,
                                                   std::string_view key_hex) {
    auto before = checked(launcher, override, key_hex);
    if (!before)
        return std::unexpected(before.error());
    // The caller locked `install`'s folder; never install into another one.
    if (!qv_wow_paths::same_path(before->install.root, install.root))
        return std::unexpected(std::string("Game folder changed"));
    auto marker = launcher.session_marker();
    if (!marker)
        return std::unexpected(std::string(sign_in_message));

    const fs::path& addons_dir = before->install.addons_dir;
    sync::FetchBlob fetch = [&launcher, m = *marker](Tier tier, std::string_view hash,
                                                     std::uint64_t size) {
        return fetch_blob(launcher, m, tier, hash, size);
    };
    sync::ProgressFn progress = [&app](const Progress& p) { report_progress(app, p); };
    sync::PrefetchBlobs prefetch =
        [&launcher, m = *marker](const std::vector<BlobFile>& files,
                                 const std::function<void(std::size_t, sync::Arrival)>& arrived,
                                 std::stop_token stop) {
            prefetch_blobs(launcher, m, files, arrived, std::move(stop));
        };
    if (auto applied = sync::apply(addons_dir, before->checked, fetch, progress, prefetch);
        !applied)
        return std::unexpected(applied.error());

    auto after = sync::plan_install(before->checked.manifest, addons_dir);
    if (!after)
        return std::unexpected(after.error());
    after->revisions = before->checked.revisions;
    after->installations = sync::next_history(before->checked, *after, sync::seconds_now());

    std::error_code ec;
    fs::create_directories(launcher.data_dir(), ec);
    if (ec) {
        diagnose("could not store install history: {}", qv_core::IoError::from_code(ec).text());
    } else {
        sync::store_history(launcher.data_dir(), addons_dir, after->installations);
    }
    return std::move(*after);
}

namespace {

// The cache only spares downloads: failing to fill it is no failure of the install. Every read
// of it checks the bytes against their name, so a file lost or torn by a power loss is only a
// download again, and the cache is not flushed file by file.
bool cache_blob(const fs::path& cache, std::string_view hash, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(cache, ec);
    return !ec && qv_wow_paths::atomic_write_file(cache / std::string(hash), bytes,
                                                  qv_wow_paths::Flush::WriteBack);
}

bool is_content_hash(std::string_view hash) {
    // A SHA-256 digest is 32 bytes, thus 64 hex digits. Allowing nothing else keeps separators and
    // dots out of the file name, so the path stays inside the cache folder.
    if (hash.size() != 64)
        return false;
    for (char c : hash) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

} // namespace

std::expected<std::string, std::string> fetch_blob(Launcher& launcher, const std::string& marker,
                                                   Tier tier, std::string_view hash,
                                                   std::uint64_t size) {
    // The hash names a file of the cache: nothing else may reach the path.
    if (!is_content_hash(hash))
        return std::unexpected(std::string("Invalid content hash"));
    const fs::path cache = launcher.data_dir() / "blobs";
    const fs::path cached = cache / std::string(hash);
    if (auto bytes = qv_wow_paths::read_whole_file(cached); bytes && sha256_hex(*bytes) == hash)
        return std::move(*bytes);

    auto token = launcher.access_for(marker);
    if (!token)
        return std::unexpected(token.error());
    auto bytes = launcher.api().blob(tier, hash, size, token->view());
    if (!bytes)
        return std::unexpected(bytes.error().text());
    if (sha256_hex(*bytes) == hash)
        (void)cache_blob(cache, hash, *bytes);
    return std::move(*bytes);
}

namespace {

// A download on its way into the cache: a temporary file of its own beside the cache files (two
// installs may fetch the same file at once), its digest made as the pieces arrive, so nothing of
// it is held in memory. Whatever is not kept is removed.
class Incoming {
public:
    static std::unique_ptr<Incoming> open(const fs::path& cache, std::string_view hash) {
        std::string name = (cache / fmt::format(".{}.reruzaded-XXXXXX", hash)).string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        return std::unique_ptr<Incoming>(new Incoming(fd, std::move(name)));
    }
    ~Incoming() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    // False when the piece could not be written (a full disk): the download is then given up.
    bool write(std::string_view piece) {
        digest_.add(piece);
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                refused_ = true;
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // A piece could not be written.
    bool refused() const { return refused_; }
    std::string digest() { return digest_.hex(); }
    // Renames the file to `name`. As for every cache file, its write-back is only started: a
    // reader checks the bytes against the name.
    bool keep(const fs::path& name) {
        (void)qv_wow_paths::start_write_back(fd_, temp_);
        if (::close(std::exchange(fd_, -1)) != 0)
            return false;
        if (::rename(temp_.c_str(), name.c_str()) != 0)
            return false;
        temp_.clear();
        return true;
    }

private:
    Incoming(int fd, std::string temp) : fd_(fd), temp_(std::move(temp)) {}
    int fd_;
    std::string temp_;
    qv_auction_ingest::signing::Sha256 digest_;
    bool refused_ = false;
};

} // namespace

void prefetch_blobs(Launcher& launcher, const std::string& marker,
                    const std::vector<BlobFile>& files,
                    const std::function<void(std::size_t, sync::Arrival)>& arrived,
                    std::stop_token stop) {
    const fs::path cache = launcher.data_dir() / "blobs";
    // Each distinct file once, whichever addons name it; its arrival goes to every index that
    // names it. The cache is keyed by the hash alone, as fetch_blob reads it. Entries of one hash
    // that give different sizes are read up to the largest: the hash check still decides, and no
    // entry fails for a size another one gave.
    struct Named {
        std::size_t wanted = 0;           // its place in `wanted`
        std::vector<std::size_t> indices; // the indices of `files` that name it
    };
    std::vector<BlobFile> wanted;
    std::map<std::string_view, Named> named;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const BlobFile& file = files[i];
        std::error_code ec;
        if (!is_content_hash(file.sha256) || fs::exists(cache / file.sha256, ec)) {
            arrived(i, std::optional<std::string>()); // fetch_blob deals with it
            continue;
        }
        auto [it, fresh] = named.try_emplace(file.sha256, Named{wanted.size(), {}});
        it->second.indices.push_back(i);
        if (fresh)
            wanted.push_back(file);
        BlobFile& one = wanted[it->second.wanted];
        one.bytes = std::max(one.bytes, file.bytes);
    }
    if (wanted.empty())
        return;
    auto give = [&](std::size_t w, sync::Arrival outcome) {
        const std::vector<std::size_t>& indices = named.at(wanted[w].sha256).indices;
        for (std::size_t n = 0; n + 1 < indices.size(); ++n)
            arrived(indices[n], outcome);
        arrived(indices.back(), std::move(outcome)); // held bytes are not copied for the last
    };
    const sync::Arrival left_to_fetch = std::optional<std::string>();

    // Downloads go straight into the cache. While it cannot take them, they are read into
    // memory, as far as they fit beside the others running so: a larger file is left to the
    // install's own fetch, which holds it only while that file is installed.
    std::error_code ec;
    bool cache_takes_files = fs::create_directories(cache, ec) || !ec;
    std::vector<std::unique_ptr<Incoming>> incoming(wanted.size());
    std::vector<bool> in_memory(wanted.size());
    std::uint64_t memory_used = 0;
    auto start = [&](std::size_t w) -> std::optional<http::BodySink> {
        if (cache_takes_files) {
            if ((incoming[w] = Incoming::open(cache, wanted[w].sha256))) {
                return
                    [in = incoming[w].get()](std::string_view piece) { return in->write(piece); };
            }
            cache_takes_files = false;
        }
        if (memory_used + wanted[w].bytes > sync::held_bytes_ahead) {
            give(w, left_to_fetch);
            return std::nullopt;
        }
        memory_used += wanted[w].bytes;
        in_memory[w] = true;
        return http::BodySink();
    };
    // The first failure or wrong download ends the batch: nothing after it is needed before the
    // install has met it.
    auto ended = [&](std::size_t w, std::expected<std::string, ApiError> bytes) {
        const std::string& hash = wanted[w].sha256;
        const std::unique_ptr<Incoming> in = std::move(incoming[w]);
        if (in_memory[w])
            memory_used -= wanted[w].bytes;
        if (!bytes) {
            if (in && in->refused()) {
                // The disk took no more: this file and what follows go the memory's way.
                cache_takes_files = false;
                give(w, left_to_fetch);
                return true;
            }
            give(w, std::unexpected(bytes.error().text()));
            return false;
        }
        // A wrong download is left to the install's fetch, whose digest check reports it.
        if (in ? in->digest() != hash : sha256_hex(*bytes) != hash) {
            give(w, left_to_fetch);
            return false;
        }
        if (in) {
            (void)in->keep(cache / hash); // if not, the install's fetch downloads it again
            give(w, left_to_fetch);
        } else {
            give(w, std::optional<std::string>(std::move(*bytes)));
        }
        return true;
    };
    launcher.api().blobs(
        wanted,
        [&]() -> std::optional<SecretString> {
            auto token = launcher.access_for(marker);
            if (!token)
                return std::nullopt; // fetch_blob meets the same refusal and reports it
            return std::move(*token);
        },
        start, ended, std::move(stop));
}

void report_progress(platform::App& app, const Progress& p) {
    if (auto sent = app.emit("sync-progress", sync::progress_json(p)); !sent) {
        diagnose("progress not delivered: {}", sent.error());
    }
}

} // namespace commands
} // namespace quorvane_launcher
