#pragma once
// The page's files, compiled into the program brotli-compressed, and the serving rules the web
// view's scheme handler applies to them. Nothing of the page is read from disk at run time.
//
// The tables come from the build-time generator in tools/: one blob holding every compressed
// stream, one entry per file, and a perfect-hash slot table over the keys, so that a lookup costs
// one hash and one comparison.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher::assets {

struct AssetEntry {
    std::string_view key;   // "/index.html", "/assets/dawn.webp", ...
    std::uint32_t offset;   // of the compressed stream in the blob
    std::uint32_t size;     // compressed size
    std::uint32_t original; // size of the file itself
};

// The inline-code hash sources of one HTML file.
struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> sources;
};

struct AssetTable {
    const unsigned char* blob = nullptr;
    std::span<const AssetEntry> entries;
    std::span<const std::int32_t> slots; // entry index or -1; size is a power of two
    std::uint64_t seed = 0;
    std::span<const std::string_view> script_hashes; // sorted, one per .js file
    std::span<const PageHashes> page_hashes;
};

// The hash shared by the generator and the lookup: FNV-1a over the seed's bytes, then the key.
constexpr std::uint64_t key_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 8; ++i) {
        h ^= (seed >> (8 * i)) & 0xff;
        h *= 0x100000001b3ULL;
    }
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h ^ (h >> 29);
}

class AssetStore {
public:
    explicit AssetStore(AssetTable table) : table_(table) {}

    // The entry stored under exactly `key`, or nullptr.
    const AssetEntry* find(std::string_view key) const;
    // The decompressed bytes of `key`; none when absent or when its stream does not decompress.
    std::optional<std::string> get(std::string_view key) const;
    // The script hash sources followed by the inline hash sources of the HTML file `key`.
    std::vector<std::string> hash_sources(std::string_view key) const;

    std::span<const AssetEntry> entries() const { return table_.entries; }

private:
    AssetTable table_;
};

// The store compiled into this program.
const AssetStore& embedded();

// A request path to its key: one trailing "/" dropped, percent-decoded, leading "/" removed, ""
// meaning "index.html"; the key is then "/" + that path.
std::string request_key(std::string_view path);

// "text/html", "text/javascript", "text/css", the media type of an image, font or sound, or
// "application/octet-stream".
std::string_view content_type(std::string_view key);

// The policy `base` with `additions` appended to its script-src directive (which is added when the
// base lacks it). Directives keep their order; sources are separated by single spaces.
std::string page_policy(std::string_view base, std::span<const std::string> additions);

struct Served {
    std::string key; // the entry that answered
    std::string body;
    std::string_view content_type;
    std::optional<std::string> policy; // for HTML files
};

// Answers one request path: the key itself, then key + ".html", then key + "/index.html", then
// "/index.html". None only when even the page is absent. `policy` is the configured policy text.
std::optional<Served> serve(const AssetStore& store, std::string_view path,
                            std::string_view policy);

} // namespace quorvane_launcher::assets
