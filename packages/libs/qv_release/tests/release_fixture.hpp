#pragma once
// Addon releases and folder contents for the install tests, as maps of path to content.
#include "qv_release/install.hpp"
#include "qv_release/manifest.hpp"
#include "qv_release/plan.hpp"

#include "lantern_testing/temp_dir.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace release_fixture {

using Files = std::map<std::string, std::string>; // relative path -> content

inline qv_release::AddonRelease release_of(const Files& files,
                                           std::vector<std::string> preserve = {}) {
    qv_release::AddonRelease a{qv_release::Tier::Free, std::move(preserve), {}};
    for (const auto& [path, content] : files) {
        a.files[path] =
            qv_release::FileEntry{qv_auction_ingest::signing::sha256_hex(content), content.size()};
    }
    return a;
}

// Everything under `dir` without following links: relative path -> content, "->target" for a
// link, "/" for a folder. A missing `dir` gives nothing.
inline Files tree(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    Files out;
    if (!fs::exists(fs::symlink_status(dir)))
        return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        auto rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink())
            out[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "/";
        else
            out[rel] = lantern_testing::read_file(it->path());
    }
    return out;
}

// The files of `dir`, folders left out.
inline Files files_in(const std::filesystem::path& dir) {
    Files out;
    for (auto& [k, v] : tree(dir)) {
        if (v != "/")
            out.emplace(k, v);
    }
    return out;
}

// The steps the launcher takes to install `target` into the AddOns folder `root`: plan it against
// what is installed, then apply every row in order, fetching from `blobs` (SHA-256 -> content).
// The text of the first error.
inline std::expected<void, std::string>
apply_release(const std::filesystem::path& root, const qv_release::ReleaseManifest& target,
              const std::map<std::string, std::string>& blobs) {
    std::vector<std::string> names;
    for (const auto& [name, addon] : target.addons)
        names.push_back(name);
    auto installed = qv_release::install::hash_installed(root, names);
    if (!installed)
        return std::unexpected(installed.error().text());
    auto p = qv_release::plan::plan(target, *installed);
    if (!p)
        return std::unexpected(p.error().text());
    qv_release::FetchFile fetch = [&](std::string_view, const qv_release::FileEntry& e)
        -> std::expected<std::string, std::string> { return blobs.at(e.sha256.str()); };
    for (const auto& row : p->addons) {
        if (auto r = qv_release::install::apply_addon(root, row, target.addons.at(row.name), fetch);
            !r)
            return std::unexpected(r.error().text());
    }
    return {};
}

} // namespace release_fixture
