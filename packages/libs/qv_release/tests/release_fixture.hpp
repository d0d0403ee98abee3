#pragma once
// Addon releases and folder contents for the install tests, as maps of path to content.
#include "qv_release/manifest.hpp"

#include "lantern_testing/temp_dir.hpp"
#include "qv_auction_ingest/signing.hpp"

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

} // namespace release_fixture
