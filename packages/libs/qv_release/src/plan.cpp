#include "qv_release/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace qv_release::plan {

namespace json = qv_core::json;

namespace {

bool add_checked(std::uint64_t& total, std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() - total)
        return false;
    total += n;
    return true;
}

} // namespace

std::expected<Plan, PlanError> plan(const ReleaseManifest& manifest, const Installed& installed) {
    Plan out;
    out.addons.reserve(manifest.addons.size());
    for (const auto& [name, release] : manifest.addons) {
        // Manifests are also built in code (the local channel); the check of the reader is
        // repeated so that no install step can act on the AddOns folder itself.
        if (auto problem = manifest::addon_name_problem(name)) {
            return std::unexpected(PlanError{*problem});
        }
        auto found = installed.find(name);
        const InstalledFiles* inst = found == installed.end() ? nullptr : &found->second;
        auto preserved = [&](std::string_view path) {
            return std::find(release.preserve.begin(), release.preserve.end(), path) !=
                   release.preserve.end();
        };

        AddonStatus::Change change;
        change.fresh = inst == nullptr;
        // Both lists are in byte order of the paths, so one walk pairs each release file with its
        // installed copy and finds the installed files the release no longer has.
        auto have = inst ? inst->begin() : InstalledFiles::const_iterator{};
        // Installed files before `path` (all that are left, without one) are not in the release.
        auto remove_before = [&](std::optional<std::string_view> path) {
            for (; inst && have != inst->end() && (!path || have->first < *path); ++have) {
                if (!preserved(have->first))
                    change.remove.push_back(have->first);
            }
        };
        for (const auto& [path, entry] : release.files) {
            remove_before(path);
            if (inst && have != inst->end() && have->first == path) {
                const bool current = have->second == entry.sha256 || preserved(path);
                ++have;
                if (current)
                    continue;
            }
            if (!add_checked(out.download_bytes, entry.bytes)) {
                return std::unexpected(PlanError{"the download size of the release is too large"});
            }
            change.download.insert_or_assign(path, entry);
        }
        remove_before(std::nullopt);
        if (!add_checked(out.download_files, change.download.size())) {
            return std::unexpected(PlanError{"the release has too many files to download"});
        }

        AddonPlan row{name, release.tier, {}};
        if (!change.download.empty() || !change.remove.empty() || change.fresh) {
            row.state.value = std::move(change);
        }
        out.addons.push_back(std::move(row));
    }
    return out;
}

void write(json::Writer& w, const Plan& p) {
    w.begin_object();
    w.key("addons").begin_array();
    for (const auto& row : p.addons) {
        w.begin_object();
        w.key("name").string(row.name);
        w.key("tier").string(tier_name(row.tier));
        if (const auto* c = row.state.change()) {
            w.key("state").string("change");
            w.key("download");
            manifest::write_files(w, c->download);
            w.key("remove").begin_array();
            for (const auto& path : c->remove)
                w.string(path);
            w.end_array();
            w.key("fresh").boolean(c->fresh);
        } else {
            w.key("state").string("upToDate");
        }
        w.end_object();
    }
    w.end_array();
    w.key("downloadBytes").number(p.download_bytes);
    w.key("downloadFiles").number(p.download_files);
    w.end_object();
}

std::string to_json(const Plan& p) {
    json::Writer w;
    write(w, p);
    return w.take();
}

} // namespace qv_release::plan
