/*
 * Turns a request path from the web view into a response body taken from the compiled-in table.
 * serve derives a key with request_key and tries candidates through AssetStore::get, which looks
 * up the entry with find and then decompresses it. For an HTML result, serve also extends the
 * configured policy through page_policy with the sources that hash_sources collects. The table is
 * only read, so lookups leave no state behind and may come in any order.
 */
#include "asset_store.hpp"

#include "qv_core/hex_digit.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quorvane_launcher::assets {

const AssetEntry* AssetStore::find(std::string_view key) const {
    // Without this exit, size() - 1 would wrap round and the slot read below would leave the empty
    // span.
    if (table_.slots.empty())
        return nullptr;
    // The mask equals a modulo only for a power of two: with 8 slots it is 7, so a hash ending in
    // binary 1101 picks slot 5.
    const std::uint64_t mask = table_.slots.size() - 1;
    const std::int32_t index = table_.slots[key_hash(table_.seed, key) & mask];
    if (index < 0)
        return nullptr;
    const AssetEntry& e = table_.entries[static_cast<std::size_t>(index)];
    // A key outside the table can still hash to an occupied slot, so this comparison decides. The
    // pointer refers into the table's own entries.
    return e.key == key ? &e : nullptr;
}

std::optional<std::string> AssetStore::get(std::string_view key) const {
    const AssetEntry* e = find(key);
    if (!e)
        return std::nullopt;
    std::string out(e->original, '\0');
    std::size_t decoded = out.size();
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    // Brotli reports success for a stream shorter than recorded and then lowers decoded, so the
    // length is tested too; otherwise the tail of out would stay zero bytes.
    if (BrotliDecoderDecompress(e->size, table_.blob + e->offset, &decoded, dst) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != e->original) {
        return std::nullopt;
    }
    return out;
}

std::vector<std::string> AssetStore::hash_sources(std::string_view key) const {
    std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
    // A key without an entry here, such as a page with no inline code, gets the script hashes
    // alone.
    for (const auto& page : table_.page_hashes) {
        if (page.key == key)
            out.insert(out.end(), page.sources.begin(), page.sources.end());
    }
    return out;
}

namespace {

using qv_core::hex_digit;

// Decodes in a single pass, so output is not decoded again: "%2541" becomes "%41", not "A". A "%"
// without two hex digits after it is copied unchanged.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          auto lower = [](char c) {
                              return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                          };
                          return lower(a) == lower(b);
                      });
}

} // namespace

std::string request_key(std::string_view path) {
    // The slash goes before decoding, so an encoded one survives: "/guide/" gives "/guide", but
    // "/guide%2F" gives "/guide/".
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string_view rest = decoded;
    if (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (rest.empty())
        return "/index.html";
    return "/" + std::string(rest);
}

std::string_view content_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".webp", "image/webp"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wav", "audio/wav"},
        {".txt", "text/plain"},
    }};
    // Each suffix has its only dot in front, so no key matches two of them and the order is free:
    // "/a.mjs" does not end in ".js".
    for (const auto& [ext, type] : types) {
        if (ends_with_ci(key, ext))
            return type;
    }
    return "application/octet-stream";
}

std::string page_policy(std::string_view base, std::span<const std::string> additions) {
    // Split into (name, sources) pairs, in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    std::size_t start = 0;
    // The last part sets start to base.size() + 1, which ends the loop. Empty parts, as after a
    // trailing ";", yield no words and are dropped.
    while (start <= base.size()) {
        std::size_t end = base.find(';', start);
        if (end == std::string_view::npos)
            end = base.size();
        std::string_view part = base.substr(start, end - start);
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && part[i] == ' ')
                ++i;
            std::size_t j = i;
            while (j < part.size() && part[j] != ' ')
                ++j;
            if (j > i)
                words.emplace_back(part.substr(i, j - i));
            i = j;
        }
        if (!words.empty()) {
            std::string name = words.front();
            words.erase(words.begin());
            directives.emplace_back(std::move(name), std::move(words));
        }
        start = end + 1;
    }
    auto script = std::find_if(directives.begin(), directives.end(),
                               [](const auto& d) { return d.first == "script-src"; });
    if (script == directives.end()) {
        directives.emplace_back("script-src", std::vector<std::string>{});
        // emplace_back may have moved the vector's storage, so the old iterator cannot be reused.
        script = directives.end() - 1;
    }
    script->second.insert(script->second.end(), additions.begin(), additions.end());

    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty())
            out += "; ";
        out += name;
        for (const auto& s : sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::optional<Served> serve(const AssetStore& store, std::string_view path,
                            std::string_view policy) {
    const std::string key = request_key(path);
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        auto body = store.get(candidate);
        if (!body)
            continue;
        Served s{candidate, std::move(*body), content_type(candidate), std::nullopt};
        // Type and hashes follow the entry that answered, not the path asked for: "/guides"
        // answered by "/guides.html" gets that page's inline sources.
        if (s.content_type == "text/html") {
            s.policy = page_policy(policy, store.hash_sources(candidate));
        }
        return s;
    }
    return std::nullopt;
}

} // namespace quorvane_launcher::assets
