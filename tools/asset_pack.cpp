#include "asset_pack.hpp"

#include "qv_auction_ingest/hex.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;
using quorvane_launcher::assets::key_hash;
namespace hex = qv_auction_ingest::hex;
namespace signing = qv_auction_ingest::signing;

namespace lantern_tools {

namespace {

std::expected<std::string, std::string> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("could not read {}", p.string()));
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (in.bad())
        return std::unexpected(fmt::format("could not read {}", p.string()));
    return s;
}

std::expected<std::string, std::string> compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return std::unexpected(std::string("brotli compression failed"));
    }
    out.resize(size);
    return out;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        bool ok = true;
        for (std::size_t j = 0; j < needle.size() && ok; ++j)
            ok = lower(hay[i + j]) == needle[j];
        if (ok)
            return i;
    }
    return std::string_view::npos;
}

bool has_src_attribute(std::string_view tag) {
    // tag: the text between "<script" and ">".
    for (std::size_t i = find_ci(tag, "src", 0); i != std::string_view::npos;
         i = find_ci(tag, "src", i + 3)) {
        bool starts = i == 0 || tag[i - 1] == ' ' || tag[i - 1] == '\t' || tag[i - 1] == '\n' ||
                      tag[i - 1] == '\r';
        std::size_t j = i + 3;
        while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t' || tag[j] == '\n'))
            ++j;
        bool ends = j == tag.size() || tag[j] == '=' || tag[j] == '/' || tag[j] == '>';
        if (starts && ends)
            return true;
    }
    return false;
}

std::string c_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\{:03o}", c);
        }
    }
    return out + "\"";
}

std::expected<void, std::string> write_if_changed(const fs::path& p, std::string_view contents) {
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out)
            return std::unexpected(fmt::format("could not write {}", tmp.string()));
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec)
        return std::unexpected(fmt::format("could not write {}: {}", p.string(), ec.message()));
    return {};
}

} // namespace

std::string hash_source(std::string_view bytes) {
    const std::string digest = hex::decode_hex(signing::sha256_hex(bytes)).value();
    std::string b64(4 * ((digest.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(digest.data()),
                            static_cast<int>(digest.size()));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
        std::size_t after = pos + 7;
        if (after < html.size() && html[after] != '>' && html[after] != ' ' &&
            html[after] != '\t' && html[after] != '\n' && html[after] != '\r' &&
            html[after] != '/') {
            pos = after;
            continue;
        }
        std::size_t close = html.find('>', after);
        if (close == std::string_view::npos)
            break;
        std::string_view tag = html.substr(after, close - after);
        std::size_t end = find_ci(html, "</script", close + 1);
        if (end == std::string_view::npos)
            end = html.size();
        if (!has_src_attribute(tag))
            out.push_back(hash_source(html.substr(close + 1, end - close - 1)));
        pos = end;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::expected<Pack, std::string> pack_folder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    }
    std::vector<std::pair<std::string, fs::path>> found;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        std::string rel = fs::relative(it->path(), dir, ec).generic_string();
        if (ec)
            break;
        found.emplace_back("/" + rel, it->path());
    }
    if (ec)
        return std::unexpected(fmt::format("could not list {}: {}", dir.string(), ec.message()));
    std::sort(found.begin(), found.end());

    Pack pack;
    for (const auto& [key, path] : found) {
        auto bytes = read_all(path);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (bytes->size() > 0xffffffffu)
            return std::unexpected(fmt::format("{} is too large", key));
        auto packed = compress(*bytes);
        if (!packed)
            return std::unexpected(packed.error());
        if (key.ends_with(".js"))
            pack.script_hashes.push_back(hash_source(*bytes));
        if (key.ends_with(".html"))
            pack.page_hashes.emplace_back(key, inline_script_hashes(*bytes));
        pack.files.push_back({key, std::move(*packed), static_cast<std::uint32_t>(bytes->size())});
    }
    std::sort(pack.script_hashes.begin(), pack.script_hashes.end());

    std::size_t slots = 1;
    while (slots < 2 * pack.files.size())
        slots *= 2;
    for (std::uint64_t seed = 0;; ++seed) {
        std::vector<std::int32_t> table(slots, -1);
        bool clash = false;
        for (std::size_t i = 0; i < pack.files.size() && !clash; ++i) {
            auto& slot = table[key_hash(seed, pack.files[i].key) & (slots - 1)];
            if (slot >= 0)
                clash = true;
            else
                slot = static_cast<std::int32_t>(i);
        }
        if (!clash) {
            pack.seed = seed;
            pack.slots = std::move(table);
            break;
        }
        if (seed > 10'000'000)
            return std::unexpected(std::string("no perfect hash found"));
    }
    return pack;
}

std::expected<void, std::string> write_outputs(const Pack& pack, const fs::path& out_dir) {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    std::string blob;
    std::string entries;
    for (const auto& f : pack.files) {
        entries += fmt::format("    {{{}, {}u, {}u, {}u}},\n", c_string(f.key), blob.size(),
                               f.compressed.size(), f.original);
        blob += f.compressed;
    }
    const fs::path bin = fs::absolute(out_dir / "assets.bin");
    if (auto w = write_if_changed(bin, blob); !w)
        return w;

    std::string escaped_bin;
    for (char c : bin.string()) {
        if (c == '"' || c == '\\')
            escaped_bin += '\\';
        escaped_bin += c;
    }
    const std::string digest = signing::sha256_hex(blob);
    std::string asm_text = fmt::format(
        "/* Generated by asset_gen: the page's compressed files ({} bytes, sha256 {}). */\n"
        "    .section .rodata.lantern_assets,\"a\",@progbits\n"
        "    .global lantern_asset_blob\n"
        "    .type lantern_asset_blob, @object\n"
        "    .balign 16\n"
        "lantern_asset_blob:\n"
        "    .incbin \"{}\"\n"
        "    .byte 0\n"
        "    .size lantern_asset_blob, . - lantern_asset_blob\n"
        "    .section .note.GNU-stack,\"\",@progbits\n",
        blob.size(), digest, escaped_bin);
    if (auto w = write_if_changed(out_dir / "assets_blob.S", asm_text); !w)
        return w;

    std::string slots;
    for (std::size_t i = 0; i < pack.slots.size(); ++i) {
        slots += fmt::format("{}{}", i ? ", " : "", pack.slots[i]);
    }
    std::string hashes;
    for (const auto& h : pack.script_hashes)
        hashes += fmt::format("    {},\n", c_string(h));
    std::string page_lists;
    std::string pages;
    for (std::size_t i = 0; i < pack.page_hashes.size(); ++i) {
        const auto& [key, list] = pack.page_hashes[i];
        std::string items;
        for (const auto& h : list)
            items += fmt::format("{}, ", c_string(h));
        page_lists += fmt::format("constexpr std::array<std::string_view, {}> page_{}{{{{{}}}}};\n",
                                  list.size(), i, items);
        pages += fmt::format("    {{{}, page_{}}},\n", c_string(key), i);
    }
    std::string table = fmt::format(
        "// Generated by asset_gen from the page's folder; do not edit.\n"
        "#include \"asset_store.hpp\"\n\n"
        "#include <array>\n\n"
        "extern \"C\" const unsigned char lantern_asset_blob[];\n\n"
        "namespace quorvane_launcher::assets {{\n"
        "namespace {{\n"
        "constexpr std::array<AssetEntry, {}> entries{{{{\n{}}}}};\n"
        "constexpr std::array<std::int32_t, {}> slots{{{{{}}}}};\n"
        "constexpr std::array<std::string_view, {}> script_hashes{{{{\n{}}}}};\n"
        "{}"
        "constexpr std::array<PageHashes, {}> page_hashes{{{{\n{}}}}};\n"
        "}} // namespace\n\n"
        "const AssetStore& embedded() {{\n"
        "    static const AssetStore store(AssetTable{{lantern_asset_blob, entries, slots, {}u,\n"
        "                                             script_hashes, page_hashes}});\n"
        "    return store;\n"
        "}}\n\n"
        "}} // namespace quorvane_launcher::assets\n",
        pack.files.size(), entries, pack.slots.size(), slots, pack.script_hashes.size(), hashes,
        page_lists, pack.page_hashes.size(), pages, pack.seed);
    return write_if_changed(out_dir / "assets_table.cpp", table);
}

PackView::PackView(const Pack& pack) : slots_(pack.slots), seed_(pack.seed) {
    for (const auto& f : pack.files)
        blob_ += f.compressed;
    std::uint32_t offset = 0;
    for (const auto& f : pack.files) {
        entries_.push_back(
            {f.key, offset, static_cast<std::uint32_t>(f.compressed.size()), f.original});
        offset += static_cast<std::uint32_t>(f.compressed.size());
    }
    for (const auto& h : pack.script_hashes)
        script_hashes_.push_back(h);
    for (const auto& [key, list] : pack.page_hashes) {
        page_sources_.emplace_back(list.begin(), list.end());
    }
    for (std::size_t i = 0; i < pack.page_hashes.size(); ++i) {
        page_hashes_.push_back({pack.page_hashes[i].first, page_sources_[i]});
    }
}

quorvane_launcher::assets::AssetStore PackView::store() const {
    return quorvane_launcher::assets::AssetStore(quorvane_launcher::assets::AssetTable{
        reinterpret_cast<const unsigned char*>(blob_.data()), entries_, slots_, seed_,
        script_hashes_, page_hashes_});
}

} // namespace lantern_tools
