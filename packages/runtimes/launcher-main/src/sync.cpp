/*
 * Checks a release manifest against an AddOns folder, applies the resulting plan and keeps a
 * history of installs per folder. plan_install builds a Checked with the plan, manifest and
 * digests; recall then adds the stored records that still match those digests, and apply carries
 * the plan out. next_history compares the Checked made before an install with one made after it,
 * and store_history writes the result. During apply a second thread may download ahead; it hands
 * files to the installing thread through an Arrivals object, whose mutex guards what both sides
 * touch.
 */
#include "sync.hpp"

#include "diagnostics.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_release/install.hpp"
#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvane_launcher {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_auction_ingest::signing::sha256_hex;
using qv_release::Tier;

// Field reads are not checked one by one: the record is asked for its error once, after the last
// read, and the half-filled value is dropped if there is one.
json::Result<Installation> Installation::from_json(const json::Value& v) {
    auto rec = json::Record::of(v, "an install record");
    if (!rec)
        return std::unexpected(rec.error());
    Installation out;
    out.release = rec->required<std::string>("release");
    out.previous = rec->with_default<std::optional<std::string>>("previous", std::nullopt);
    out.installed_at = rec->required<std::uint64_t>("installedAt");
    out.digest = rec->required<std::string>("digest");
    if (auto e = rec->error())
        return std::unexpected(*e);
    return out;
}

// The hash is taken over the path as spelled, so the same folder reached by another spelling has a
// separate history file. Hashing also turns the separators in the path into a plain file name.
fs::path Checked::history_path(const fs::path& data_dir, const fs::path& addons_dir) {
    return data_dir / fmt::format("installs-{}.json", sha256_hex(addons_dir.native()));
}

// Needs `checked.digests` filled, as plan_install does; with no digests no record is kept.
// Clearing comes first so that both early returns leave an empty history rather than an old one.
void Checked::recall(Checked& checked, const fs::path& data_dir, const fs::path& addons_dir) {
    checked.installations.clear();
    auto text = qv_wow_paths::read_whole_file(history_path(data_dir, addons_dir));
    if (!text)
        return;
    auto history = sync::parse_history(*text);
    if (!history)
        return;
    for (auto& [name, record] : *history) {
        auto digest = checked.digests.find(name);
        // A matching digest means the folder still holds what that install left. An addon edited
        // or removed since then loses its record.
        if (digest != checked.digests.end() && digest->second == record.digest) {
            checked.installations.emplace(name, std::move(record));
        }
    }
}

namespace sync {

// Paths and hashes both go into the text, so renaming a file changes the digest even when its
// contents stay the same.
std::string addon_digest(const qv_release::InstalledFiles& files) {
    json::Writer w;
    json::write_map(w, files, [](json::Writer& out, const std::string& hash) { out.string(hash); });
    return sha256_hex(w.str());
}

// Leaves `revisions` and `installations` empty; recall can fill the latter afterwards from the
// digests gathered here.
std::expected<Checked, std::string> plan_install(qv_release::ReleaseManifest manifest,
                                                 const fs::path& addons_dir) {
    std::vector<std::string> names;
    names.reserve(manifest.addons.size());
    for (const auto& [name, addon] : manifest.addons) {
        // Refused before any folder of that name is looked at.
        if (auto problem = qv_release::manifest::addon_name_problem(name)) {
            return std::unexpected(*problem);
        }
        names.push_back(name);
    }
    auto installed = qv_release::install::hash_installed(addons_dir, names);
    if (!installed)
        return std::unexpected(installed.error().text());
    auto plan = qv_release::plan::plan(manifest, *installed);
    if (!plan)
        return std::unexpected(plan.error().text());
    Checked out;
    // The digests come from the same scan the plan was made from, so both describe one state of
    // the folder.
    for (const auto& [name, files] : *installed)
        out.digests.emplace(name, addon_digest(files));
    out.release = manifest.release;
    out.channel = manifest.channel;
    out.plan = std::move(*plan);
    // Moved last: the plan, release and channel above are still read from `manifest`.
    out.manifest = std::move(manifest);
    return out;
}

namespace {

// What the downloads ahead have given so far, handed from the batch's thread to the install's.
class Arrivals {
public:
    // From the batch: the arrival of file `i`. Bytes beyond those held already are dropped; the
    // fetch then finds the file again itself.
    void put(std::size_t i, Arrival a) {
        std::lock_guard guard(lock_);
        if (got_.contains(i))
            return; // the first arrival of a file counts
        // Only an arrival with bytes counts against the bound; an error or an empty arrival passes
        // through unchanged.
        if (a && *a) {
            // The bound is 4 MiB and may be reached exactly: with 3 MiB held, a 1 MiB file is
            // kept, while a 2 MiB file becomes an empty arrival.
            if (held_ + (*a)->size() > held_bytes_ahead)
                a = std::optional<std::string>();
            else
                held_ += (*a)->size();
        }
        // A file whose bytes were dropped is still recorded, because take would otherwise wait for
        // it until the whole batch ended.
        got_.emplace(i, std::move(a));
        changed_.notify_all();
    }
    // From the batch: nothing more will arrive.
    void end() {
        std::lock_guard guard(lock_);
        // Releases a take that waits for a file the batch gave no arrival for; without this it
        // would wait for ever.
        ended_ = true;
        changed_.notify_all();
    }
    // Waits for the arrival of file `i`; none when the batch ended without one.
    std::optional<Arrival> take(std::size_t i) {
        std::unique_lock guard(lock_);
        // The lookup follows the wait, so an arrival stored before the batch ended is still handed
        // out afterwards.
        changed_.wait(guard, [&] { return ended_ || got_.contains(i); });
        auto found = got_.find(i);
        if (found == got_.end())
            return std::nullopt;
        Arrival a = std::move(found->second);
        // Taking consumes the entry and gives its bytes back to the bound, making room for later
        // files. The size is read from `a`, since the entry is gone by then.
        got_.erase(found);
        if (a && *a)
            held_ -= (*a)->size();
        return a;
    }

private:
    // Guards the three values below.
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::size_t, Arrival> got_;
    // Equals the summed size of the bytes in `got_`; put and take must change both under one lock.
    std::uint64_t held_ = 0; // bytes
    bool ended_ = false;
};

} // namespace

// Works in two passes over the plan: the first numbers the downloads and starts the batch, the
// second installs row by row and collects each file by its number.
std::expected<void, std::string> apply(const fs::path& addons_dir, const Checked& checked,
                                       const FetchBlob& fetch, const ProgressFn& progress,
                                       const PrefetchBlobs& prefetch) {
    Progress record;
    record.files_total = checked.plan.download_files;
    record.bytes_total = checked.plan.download_bytes;
    if (checked.plan.addons.empty() || checked.manifest.addons.empty())
        return {};

    // Every file to download, in the order the installs take them; for each row, its files'
    // places in that list by relative path.
    std::vector<BlobFile> files;
    // Indexed by plan row, so a skipped row keeps an empty map. The transparent comparison lets a
    // string_view be looked up without building a string.
    std::vector<std::map<std::string, std::size_t, std::less<>>> places(checked.plan.addons.size());
    for (std::size_t n = 0; n < checked.plan.addons.size(); ++n) {
        const auto& row = checked.plan.addons[n];
        auto release = checked.manifest.addons.find(row.name);
        const auto* change = row.state.change();
        if (release == checked.manifest.addons.end() || !change)
            continue;
        for (const auto& [rel, entry] : change->download) {
            // The size before the push is the index the file is about to get. Two rows with 2 and
            // 3 downloads get places 0 and 1, then 2, 3 and 4.
            places[n].emplace(rel, files.size());
            files.push_back({release->second.tier, entry.sha256.str(), entry.bytes});
        }
    }

    Arrivals arrivals;
    // Declared after what it uses: on every return it is asked to stop and joined first.
    std::jthread batch;
    if (prefetch && !files.empty()) {
        try {
            batch = std::jthread([&](std::stop_token stop) {
                // An exception leaving a thread's function would terminate the process. Catching
                // it here also lets the call to end() below run, so the install does not hang.
                try {
                    prefetch(
                        files, [&](std::size_t i, Arrival a) { arrivals.put(i, std::move(a)); },
                        stop);
                } catch (const std::exception& e) {
                    // What did not arrive is fetched by the install itself.
                    diagnose("downloads ahead stopped: {}", e.what());
                }
                arrivals.end();
            });
        } catch (const std::system_error& e) {
            // Without the thread the install still works: end() makes each take return none at
            // once, and the files go through `fetch`.
            diagnose("downloads ahead not started: {}", e.what());
            arrivals.end();
        }
    } else {
        // Needed although no batch runs, because take blocks until an arrival or the end.
        arrivals.end();
    }

    for (std::size_t n = 0; n < checked.plan.addons.size(); ++n) {
        const auto& row = checked.plan.addons[n];
        auto release = checked.manifest.addons.find(row.name);
        if (release == checked.manifest.addons.end())
            continue;
        // Reported before the addon's first file, so its name shows even when it has nothing to
        // download.
        record.addon = row.name;
        progress(record);
        const Tier tier = release->second.tier;
        const auto& place = places[n];

        // apply_addon calls this for the bytes of a file. It refers to this row's locals, so it
        // must not be kept beyond the iteration.
        qv_release::FetchFile by_hash =
            [&](std::string_view rel,
                const qv_release::FileEntry& entry) -> std::expected<std::string, std::string> {
            std::optional<Arrival> ahead;
            // A path outside the list of downloads skips the wait and goes straight to `fetch`.
            if (auto found = place.find(rel); found != place.end())
                ahead = arrivals.take(found->second);
            // The layers are peeled one at a time: `ahead` says whether anything arrived, `*ahead`
            // whether the download succeeded, `**ahead` whether bytes were held, and `***ahead` is
            // those bytes.
            if (ahead && !*ahead)
                return std::unexpected(std::move(ahead->error()));
            // Bytes held for it are used as they are; otherwise the fetch finds it in the cache
            // or downloads it.
            std::expected<std::string, std::string> bytes;
            if (ahead && **ahead)
                bytes = std::move(***ahead);
            else
                bytes = fetch(tier, entry.sha256, entry.bytes);
            if (!bytes)
                return bytes;
            // Counted once the bytes are in hand. The size added is the one the release states,
            // not the length received.
            record.files_done += 1;
            record.bytes_done += entry.bytes;
            progress(record);
            return bytes;
        };
        auto r = qv_release::install::apply_addon(addons_dir, row, release->second, by_hash);
        if (!r)
            return std::unexpected(fmt::format("{}: {}", row.name, r.error().text()));
    }
    return {};
}

std::string reply_json(const Checked& checked) {
    json::Writer w;
    w.begin_object();
    w.key("revisions").begin_array();
    // A missing revision is written as null rather than left out, because the two are told apart
    // by position.
    for (const auto& rev : checked.revisions) {
        if (rev)
            w.string(*rev);
        else
            w.null();
    }
    w.end_array();
    w.key("release").string(checked.release);
    w.key("channel").string(checked.channel);
    w.key("plan");
    qv_release::plan::write(w, checked.plan);
    w.end_object();
    return w.take();
}

std::string progress_json(const Progress& p) {
    json::Writer w;
    w.begin_object();
    w.key("addon").string(p.addon);
    w.key("filesDone").number(p.files_done);
    w.key("filesTotal").number(p.files_total);
    w.key("bytesDone").number(p.bytes_done);
    w.key("bytesTotal").number(p.bytes_total);
    w.end_object();
    return w.take();
}

// The keys must stay those Installation::from_json reads; recall treats a text that does not parse
// as no history.
std::string history_json(const History& history) {
    json::Writer w;
    json::write_map(w, history, [](json::Writer& out, const Installation& i) {
        out.begin_object();
        out.key("release").string(i.release);
        out.key("previous");
        if (i.previous)
            out.string(*i.previous);
        else
            out.null();
        out.key("installedAt").number(i.installed_at);
        out.key("digest").string(i.digest);
        out.end_object();
    });
    return w.take();
}

json::Result<History> parse_history(std::string_view text) {
    return json::read_text<History>(text);
}

// Starts from an empty history, so an addon that is no longer in the plan, is not up to date or
// has no digest drops out.
History next_history(const Checked& before, const Checked& after, std::uint64_t now) {
    History out;
    for (const auto& row : after.plan.addons) {
        if (!row.state.up_to_date())
            continue;
        auto digest = after.digests.find(row.name);
        if (digest == after.digests.end())
            continue;
        auto recalled = before.installations.find(row.name);
        const Installation* prior =
            recalled == before.installations.end() ? nullptr : &recalled->second;

        // Stays false when the earlier plan had no row of this name; such an addon gets no new
        // record.
        bool changed = false;
        for (const auto& old_row : before.plan.addons) {
            if (old_row.name == row.name)
                changed = !old_row.state.up_to_date();
        }
        if (changed) {
            Installation record;
            // With a prior record of release "5" that replaced "4", installing "6" records "5" as
            // previous. Installing "5" again keeps "4", so a repair does not name a release as its
            // own predecessor.
            record.release = after.release;
            if (prior)
                record.previous =
                    prior->release != after.release ? prior->release : prior->previous;
            record.installed_at = now;
            record.digest = digest->second;
            out.emplace(row.name, std::move(record));
        } else if (prior && prior->digest == digest->second) {
            // Nothing was installed this time, so the old record survives with its original time,
            // provided the folder still has the digest it names.
            out.emplace(row.name, *prior);
        }
    }
    return out;
}

std::uint64_t seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative count would turn into a huge number in the unsigned type.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void store_history(const fs::path& data_dir, const fs::path& addons_dir, const History& history) {
    auto r = qv_wow_paths::atomic_write_file(Checked::history_path(data_dir, addons_dir),
                                             history_json(history));
    if (!r) {
        diagnose("could not store install history: {}", r.error().text());
    }
}

} // namespace sync
} // namespace quorvane_launcher
