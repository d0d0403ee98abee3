#pragma once
// Packs the page's folder into the launcher's asset store: every file brotli-compressed under its
// key, the hash sources of the scripts for the page's policy, and a perfect-hash slot table.
#include "asset_store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace lantern_tools {

struct PackedFile {
    std::string key; // "/" + path relative to the folder, forward slashes
    std::string compressed;
    std::uint32_t original = 0;
};

struct Pack {
    std::vector<PackedFile> files; // in key order
    std::vector<std::int32_t> slots;
    std::uint64_t seed = 0;
    std::vector<std::string> script_hashes;                                    // sorted
    std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes; // per HTML file
};

// "'sha256-" + standard Base64 of the SHA-256 of `bytes` + "'".
std::string hash_source(std::string_view bytes);
// The hash sources of the code of every <script> element of `html` that has no src attribute.
std::vector<std::string> inline_script_hashes(std::string_view html);

std::expected<Pack, std::string> pack_folder(const std::filesystem::path& dir);

// Writes "assets.bin" (the compressed streams), "assets_blob.S" (which embeds it with .incbin)
// and "assets_table.cpp" (entries, slots, hash sources) into `out_dir`.
std::expected<void, std::string> write_outputs(const Pack& pack,
                                               const std::filesystem::path& out_dir);

// A store over a pack held in memory (tests and tools).
class PackView {
public:
    explicit PackView(const Pack& pack);
    quorvane_launcher::assets::AssetStore store() const;

private:
    std::string blob_;
    std::vector<quorvane_launcher::assets::AssetEntry> entries_;
    std::vector<std::int32_t> slots_;
    std::uint64_t seed_;
    std::vector<std::string_view> script_hashes_;
    std::vector<std::vector<std::string_view>> page_sources_;
    std::vector<quorvane_launcher::assets::PageHashes> page_hashes_;
};

} // namespace lantern_tools
