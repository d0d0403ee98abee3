/*
 * Turns a source manifest and the addon folders on disk into a release: a manifest that lists
 * files by digest and size, and a list of blobs that says where the bytes of each digest can be
 * read. SourceManifest::parse supplies the addons; collect_release finds a folder for each, walks
 * it, checks the names and hashes the contents. The walk follows folder links, so it carries the
 * chain of open folders and an entry count through its recursion. Failures come back as values,
 * and the first one ends the work without a partial release.
 */
#include "qv_release/source.hpp"

#include "qv_auction_ingest/signing.hpp"
#include "qv_core/utf8.hpp"
#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <map>

namespace qv_release {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_core::IoError;

// Io reads `path` and `io`, the other kinds only `detail`, so whoever builds a SourceError must
// fill the fields its kind uses.
std::string SourceError::text() const {
    switch (kind) {
    case Kind::Io:
        return fmt::format("could not read {}: {}", path.string(), io.text());
    case Kind::Manifest:
        return fmt::format("addons/manifest.json: {}", detail);
    case Kind::NotFound:
        return fmt::format("addon {} was not found under any built or generated root", detail);
    case Kind::NotShippable:
        return fmt::format("{} is not a shippable file (.toc .lua .tga .blp LICENSE*)", detail);
    }
    // Reached only when `kind` holds a value outside the cases above.
    return "invalid local release";
}

json::Result<SourceAddon> SourceAddon::from_json(const json::Value& v) {
    return json::read_record<SourceAddon>(
        v, "an addon", {.min = 4, .max = 4}, [](json::Record& rec, SourceAddon& a) {
            a.name = rec.required<std::string>("name");
            a.source = rec.required<std::string>("source");
            a.preserve_files = rec.with_default<std::vector<std::string>>("preserveFiles", {});
            a.tier = rec.with_default<Tier>("tier", Tier::Free);
        });
}

json::Result<SourceManifest> SourceManifest::from_json(const json::Value& v) {
    return json::read_record<SourceManifest>(
        v, "a manifest", {.min = 2, .max = 2}, [](json::Record& rec, SourceManifest& m) {
            m.interface = rec.required<std::uint32_t>("interface");
            m.addons = rec.required<std::vector<SourceAddon>>("addons");
        });
}

std::expected<SourceManifest, SourceError> SourceManifest::parse(std::string_view text) {
    auto m = json::read_text<SourceManifest>(text);
    if (!m)
        return std::unexpected(SourceError{SourceError::Kind::Manifest, {}, {}, m.error().message});
    return std::move(*m);
}

namespace source {

namespace {

// Purely lexical: with root /r/A, the path /r/A/ui/x.lua gives "ui/x.lua". Links are not resolved,
// so a file below a linked folder is named by the link and not by its target.
std::string relative_name(const fs::path& root, const fs::path& path) {
    std::string out;
    for (const auto& part : path.lexically_relative(root)) {
        if (!out.empty())
            out.push_back('/');
        out += qv_core::utf8::lossy(part.native()); // bytes that are not UTF-8 become U+FFFD
    }
    return out;
}

} // namespace

namespace {

// Device and inode together identify a folder whatever path led to it; an inode number alone is
// unique only within one device.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// Folder links may reach one folder along many paths, each walked as the game would see it; a
// few links that reach each other's folders twice over double the walk at every step, so the
// entries a walk meets are bounded far above any real addon's.
constexpr std::size_t most_walk_entries = 100'000;

struct Walk {
    const fs::path& root;
    std::vector<WalkEntry>& list;
    // The folders from the walk's start down to the one being walked, that one last: a link back
    // to one of them would make the walk endless.
    std::vector<std::pair<FolderId, fs::path>> ancestors;
    // Counts files and folders over the whole walk, not per folder, so many small folders reach
    // the limit too.
    std::size_t entries_met = 0;

    // Depth first: reads one folder completely, sorts it, then appends its files to `list` and
    // calls itself for its folders. An error returns at once and leaves in `list` what was found
    // before it.
    std::expected<void, IoError> from(const fs::path& folder) {
        std::error_code ec;
        std::vector<fs::path> entries;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return std::unexpected(IoError::from_code(ec));
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                return std::unexpected(IoError::from_code(ec));
            if (++entries_met > most_walk_entries)
                return std::unexpected(IoError::from_errno(
                    ELOOP,
                    fmt::format("folder links lead to more than {} entries", most_walk_entries)));
            entries.push_back(it->path());
        }
        // A failed increment makes the iterator equal to `end`, which stops the loop; without this
        // check a partly read folder would pass for a complete one.
        if (ec)
            return std::unexpected(IoError::from_code(ec));
        // Directory order is unspecified, so sorting makes the walk repeatable. The order holds
        // per folder, not for the whole list: folder "a" sorts before "a.lua", so "a/b.lua" is
        // listed first although "a.lua" is smaller in bytes.
        std::sort(entries.begin(), entries.end(),
                  [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        for (const auto& p : entries) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) { // follows links
                const FolderId id{st.st_dev, st.st_ino};
                // Only open ancestors count as a loop. Two sibling links to the same folder are
                // both walked, and its files are listed under both names.
                for (const auto& [seen, path] : ancestors) {
                    if (seen == id)
                        return std::unexpected(IoError::from_errno(
                            ELOOP, fmt::format("folder link {} leads back to {}", p.string(),
                                               path.string())));
                }
                ancestors.emplace_back(id, p);
                auto r = from(p);
                // Popped before the result is looked at, so the chain matches the current folder
                // again on success and failure alike.
                ancestors.pop_back();
                if (!r)
                    return r;
            } else {
                // An entry that stat fails on, such as a dangling link, also lands here and is
                // listed rather than silently dropped.
                list.emplace_back(relative_name(root, p), p);
            }
        }
        return {};
    }
};

} // namespace

std::expected<void, IoError> walk(const fs::path& root, const fs::path& folder,
                                  std::vector<WalkEntry>& list) {
    Walk w{root, list, {}, 0};
    struct stat st {};
    // The start folder must be in the chain, or a link back to it would be noticed only one round
    // later. If stat fails, from() meets the unreadable folder itself and reports it.
    if (::stat(folder.c_str(), &st) == 0)
        w.ancestors.emplace_back(FolderId{st.st_dev, st.st_ino}, folder);
    return w.from(folder);
}

std::expected<std::vector<WalkEntry>, IoError> walk_files(const fs::path& folder) {
    std::vector<WalkEntry> list;
    if (auto r = walk(folder, folder, list); !r)
        return std::unexpected(r.error());
    return list;
}

// Judges only the last path component, with ASCII letters lowered: "ui/Core.LUA" is tested as
// "core.lua" and passes. A name that starts with "license" passes whatever its ending.
bool is_shippable(std::string_view relative_name) {
    auto slash = relative_name.rfind('/');
    std::string name(slash == std::string_view::npos ? relative_name
                                                     : relative_name.substr(slash + 1));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (name.empty())
        return false;
    if (name.size() >= 7 && name.starts_with("license"))
        return true;
    if (name.size() < 4)
        return false;
    return name.ends_with(".toc") || name.ends_with(".lua") || name.ends_with(".tga") ||
           name.ends_with(".blp");
}

std::expected<Collected, SourceError>
collect_release(const SourceManifest& source_manifest, const fs::path& generated_root,
                const std::vector<fs::path>& built_roots, std::string_view channel,
                std::string_view release, std::uint64_t generated_at) {
    using K = SourceError::Kind;
    Collected out;
    out.manifest.contract = manifest::supported_contract;
    out.manifest.channel = channel;
    out.manifest.release = release;
    out.manifest.generated_at = generated_at;
    out.manifest.interface = source_manifest.interface;
    // Keyed by tier and digest: equal contents within a tier share one blob, while the same
    // contents in two tiers give two.
    std::map<std::pair<Tier, std::string>, fs::path> blobs;

    for (const auto& addon : source_manifest.addons) {
        std::optional<fs::path> folder;
        std::error_code ec;
        if (addon.source == "generated") {
            fs::path p = generated_root / addon.name;
            if (fs::is_directory(p, ec))
                folder = p;
        } else {
            // The order of the roots is their precedence: the first one that has the addon's
            // folder wins, and folders are never merged.
            for (const auto& root : built_roots) {
                fs::path p = root / addon.name;
                if (fs::is_directory(p, ec)) {
                    folder = p;
                    break;
                }
            }
        }
        if (!folder)
            return std::unexpected(SourceError{K::NotFound, {}, {}, addon.name});

        auto listed = walk_files(*folder);
        if (!listed)
            return std::unexpected(SourceError{K::Io, *folder, listed.error(), {}});
        AddonRelease rel{addon.tier, addon.preserve_files, {}};
        for (const auto& [name, path] : *listed) {
            // One unsuitable file fails the whole release instead of being skipped.
            if (!is_shippable(name)) {
                return std::unexpected(
                    SourceError{K::NotShippable, {}, {}, fmt::format("{}/{}", addon.name, name)});
            }
            auto bytes = qv_wow_paths::read_whole_file(path);
            if (!bytes)
                return std::unexpected(SourceError{K::Io, path, bytes.error(), {}});
            std::string digest = qv_auction_ingest::signing::sha256_hex(*bytes);
            // Keeps the first path seen for this content. The key copies `digest`, so this must
            // come before the move below.
            blobs.try_emplace({addon.tier, digest}, path);
            rel.files.insert_or_assign(name, FileEntry{std::move(digest), bytes->size()});
        }
        out.manifest.addons.insert_or_assign(addon.name, std::move(rel));
    }
    out.blobs.reserve(blobs.size());
    // Map order makes the blobs sorted by tier, then digest, whatever the order of the addons. A
    // blob holds a path and not the bytes, so the file must stay unchanged until it is read again.
    for (auto& [key, path] : blobs)
        out.blobs.push_back(Blob{key.second, std::move(path), key.first});
    return out;
}

} // namespace source
} // namespace qv_release
