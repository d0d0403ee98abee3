#pragma once
// A release built from a developer's workspace: its addon list, the built and generated folders
// that hold the addons, and where each file's bytes lie.
#include "qv_core/io_error.hpp"
#include "qv_release/manifest.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_release {

struct SourceError {
    enum class Kind { Io, Manifest, NotFound, NotShippable };
    Kind kind;
    std::filesystem::path path; // Io
    qv_core::IoError io;        // Io
    std::string detail;         // Manifest: the reader's text; NotFound/NotShippable: the name

    std::string text() const;
};

struct SourceAddon {
    std::string name;
    std::string source; // "generated" places the folder under the generated root
    std::vector<std::string> preserve_files;
    Tier tier = Tier::Free;

    static qv_core::json::Result<SourceAddon> from_json(const qv_core::json::Value& v);
};

struct SourceManifest {
    std::uint32_t interface = 0;
    std::vector<SourceAddon> addons;

    static qv_core::json::Result<SourceManifest> from_json(const qv_core::json::Value& v);
    static std::expected<SourceManifest, SourceError> parse(std::string_view text);
};

struct Blob {
    std::string sha256;
    std::filesystem::path path; // the first file met with this tier and digest
    Tier tier = Tier::Free;
};

// (relative name joined by "/", path on disk)
using WalkEntry = std::pair<std::string, std::filesystem::path>;

namespace source {

// Every entry under `folder` that is not a folder (links to folders are walked), siblings in
// byte order of their names, a folder's entries right where the folder sorts.
std::expected<std::vector<WalkEntry>, qv_core::IoError>
walk_files(const std::filesystem::path& folder);
std::expected<void, qv_core::IoError> walk(const std::filesystem::path& root,
                                           const std::filesystem::path& folder,
                                           std::vector<WalkEntry>& list);

// The kinds of file a release may ship: .toc .lua .tga .blp and LICENSE*.
bool is_shippable(std::string_view relative_name);

struct Collected {
    ReleaseManifest manifest; // unsigned
    std::vector<Blob> blobs;  // each (tier, digest) once, ordered by tier then digest
};

std::expected<Collected, SourceError>
collect_release(const SourceManifest& source_manifest, const std::filesystem::path& generated_root,
                const std::vector<std::filesystem::path>& built_roots, std::string_view channel,
                std::string_view release, std::uint64_t generated_at);

} // namespace source
} // namespace qv_release
