#include "qv_release/manifest.hpp"

#include "qv_auction_ingest/hex.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_core/json_cursor.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace qv_release {

namespace json = qv_core::json;
using json::Kind;
using json::Value;

std::string_view tier_name(Tier t) {
    return t == Tier::Pro ? "pro" : "free";
}

std::string ManifestError::text() const {
    switch (kind) {
    case Kind::Contract:
        return fmt::format("release manifest contract {} is not {}", contract,
                           manifest::supported_contract);
    case Kind::Hex:
        return "invalid hex encoding";
    case Kind::Key:
        return "invalid ed25519 public key";
    case Kind::Signature:
        return "release manifest signature does not verify";
    case Kind::Encode:
        return fmt::format("could not encode the release manifest: {}", detail);
    }
    return "invalid release manifest";
}

namespace {

// An object read as an ordered map of records; the later of two equal keys wins.
template <class T>
json::Result<std::map<std::string, T>> read_map(const Value& v, std::string_view entry_kind,
                                                bool names_addons) {
    if (v.kind != Kind::Object)
        return std::unexpected(json::type_error(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.members) {
        if (names_addons) {
            if (auto problem = manifest::addon_name_problem(key)) {
                return std::unexpected(json::Error{*problem});
            }
        }
        auto r = json::read<T>(item);
        if (!r) {
            return std::unexpected(json::Error{
                fmt::format("{} of {} {}", r.error().message, entry_kind, json::quote(key))});
        }
        // Signed manifests arrive in key order: hinting at the end makes each insert constant time.
        out.insert_or_assign(out.end(), key.str(), std::move(*r));
    }
    return out;
}

} // namespace
} // namespace qv_release

qv_core::json::Result<qv_release::Tier>
qv_core::json::Read<qv_release::Tier>::from(const Value& v) {
    using qv_release::Tier;
    auto by_name = [](std::string_view s) -> Result<Tier> {
        if (s == "free")
            return Tier::Free;
        if (s == "pro")
            return Tier::Pro;
        return std::unexpected(
            Error{fmt::format("unknown variant {}, expected `free` or `pro`", quote(s))});
    };
    if (v.kind == Kind::String)
        return by_name(v.text);
    // The one-member object form {"free": null} of an enumeration without data.
    if (v.kind == Kind::Object && v.members.size() == 1 && v.members[0].second.is_null()) {
        return by_name(v.members[0].first);
    }
    return std::unexpected(type_error(v, "a tier (`free` or `pro`)"));
}

namespace qv_release {

namespace {

// The two maps of the format, read with their entry kind in refusal texts; addon names are
// checked as they are read.
struct Files {
    FileMap value;
    static json::Result<Files> from_json(const Value& v) {
        auto r = read_map<FileEntry>(v, "file", false);
        if (!r)
            return std::unexpected(r.error());
        Files out;
        for (auto& [path, entry] : *r)
            out.value.insert_or_assign(path, std::move(entry));
        return out;
    }
};

struct Addons {
    std::map<std::string, AddonRelease> value;
    static json::Result<Addons> from_json(const Value& v) {
        auto r = read_map<AddonRelease>(v, "addon", true);
        if (!r)
            return std::unexpected(r.error());
        return Addons{std::move(*r)};
    }
};

} // namespace

json::Result<FileEntry> FileEntry::from_json(const Value& v) {
    return json::read_record<FileEntry>(v, "a file entry", {.min = 2, .max = 2},
                                        [](json::Record& rec, FileEntry& e) {
                                            e.sha256 = rec.required<std::string>("sha256");
                                            e.bytes = rec.required<std::uint64_t>("bytes");
                                        });
}

json::Result<AddonRelease> AddonRelease::from_json(const Value& v) {
    // `preserve` is followed by `files`, so it cannot be left out of the array form.
    return json::read_record<AddonRelease>(
        v, "an addon release", {.min = 3, .max = 3}, [](json::Record& rec, AddonRelease& a) {
            a.tier = rec.required<Tier>("tier");
            a.preserve = rec.with_default<std::vector<std::string>>("preserve", {});
            a.files = rec.required<Files>("files").value;
        });
}

json::Result<ReleaseManifest> ReleaseManifest::from_json(const Value& v) {
    // The array form may leave out the signature, the last field.
    return json::read_record<ReleaseManifest>(
        v, "a release manifest", {.min = 6, .max = 7}, [](json::Record& rec, ReleaseManifest& m) {
            m.contract = rec.required<std::uint32_t>("contract");
            m.channel = rec.required<std::string>("channel");
            m.release = rec.required<std::string>("release");
            m.generated_at = rec.required<std::uint64_t>("generated_at");
            m.interface = rec.required<std::uint32_t>("interface");
            m.addons = rec.required<Addons>("addons").value;
            m.signature_hex = rec.with_default<std::string>("signature_hex", "");
        });
}

namespace manifest {

std::optional<std::string> addon_name_problem(std::string_view name) {
    auto refuse = [&](std::string_view why) {
        return fmt::format("addon name {} {}", json::quote(name), why);
    };
    if (name.empty())
        return refuse("is empty");
    if (name == "." || name == "..")
        return refuse("is not a folder name");
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return refuse("is not a single folder name");
    }
    if (name == ".reruzaded-staging" || name.starts_with(".lantern")) {
        return refuse("is reserved for the launcher");
    }
    return std::nullopt;
}

namespace {

// Whether `s` is printable ASCII without a quote or a backslash: its quoted form is `s` itself
// between quotes, and it is valid UTF-8.
bool quotes_as_is(std::string_view s) {
    unsigned bad = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) |
               static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\');
    }
    return bad == 0;
}

// The hot read of a release: straight from the text into the structures, without a tree. It
// takes the shape the release service writes (object forms, tiers as strings, no unknown or
// repeated members) and gives up on anything else. Whatever it gives up on is read again by the
// tree reader, so what is accepted, how it reads and every refusal text stay the tree reader's.
class DirectReader {
public:
    explicit DirectReader(std::string_view text) : c_(text) {}

    bool manifest(ReleaseManifest& m) {
        enum : unsigned {
            Contract = 1,
            Channel = 2,
            Release = 4,
            GeneratedAt = 8,
            Interface = 16,
            AddonMap = 32,
            Signature = 64,
        };
        unsigned seen = 0;
        bool ok = c_.start() && record([&](std::string_view name) {
                      if (name == "contract")
                          return once(seen, Contract) && integer(m.contract);
                      if (name == "channel")
                          return once(seen, Channel) && string(m.channel);
                      if (name == "release")
                          return once(seen, Release) && string(m.release);
                      if (name == "generated_at")
                          return once(seen, GeneratedAt) && integer(m.generated_at);
                      if (name == "interface")
                          return once(seen, Interface) && integer(m.interface);
                      if (name == "addons")
                          return once(seen, AddonMap) &&
                                 map(m.addons, [&](std::string_view key, AddonRelease& a) {
                                     return !manifest::addon_name_problem(key) && addon(a);
                                 });
                      if (name == "signature_hex")
                          return once(seen, Signature) && string(m.signature_hex);
                      return false;
                  });
        return ok && c_.at_end() && (seen | Signature) == 127;
    }

private:
    static bool once(unsigned& seen, unsigned bit) {
        if (seen & bit)
            return false;
        seen |= bit;
        return true;
    }

    // An object whose members `member` reads by name.
    template <class F> bool record(F&& member) {
        if (!c_.accept('{'))
            return false;
        if (c_.accept('}'))
            return true;
        do {
            if (!key(name_) || !member(std::string_view(name_)))
                return false;
        } while (c_.accept(','));
        return c_.accept('}');
    }

    // An object read as a map; the later of two equal keys wins.
    template <class T, class F> bool map(std::map<std::string, T>& out, F&& entry) {
        if (!c_.accept('{'))
            return false;
        if (c_.accept('}'))
            return true;
        do {
            std::string k;
            T item{};
            if (!key(k) || !entry(std::string_view(k), item))
                return false;
            out.insert_or_assign(out.end(), std::move(k), std::move(item));
        } while (c_.accept(','));
        return c_.accept('}');
    }

    // An addon's files, straight into the flat map; the later of two equal paths wins.
    bool files(FileMap& out) {
        if (!c_.accept('{'))
            return false;
        if (c_.accept('}'))
            return true;
        FileEntry entry;
        do {
            std::string_view path;
            if (c_.peek() != '"' || !c_.string(path, path_))
                return false;
            c_.skip_space();
            if (!c_.accept(':') || !file(entry))
                return false;
            out.insert_or_assign(path, std::move(entry));
        } while (c_.accept(','));
        return c_.accept('}');
    }

    bool key(std::string& out) {
        if (!string(out))
            return false;
        return c_.accept(':');
    }

    bool string(std::string& out) {
        if (c_.peek() != '"' || !c_.string(out))
            return false;
        c_.skip_space();
        return true;
    }

    // A whole number within the width of T, as the unsigned reader takes it.
    template <class T> bool integer(T& out) {
        std::string_view text;
        bool integral = false;
        if (!c_.number(text, integral) || !integral)
            return false;
        c_.skip_space();
        if (text == "-0") {
            out = 0;
            return true;
        }
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() ||
            n > std::numeric_limits<T>::max()) {
            return false;
        }
        out = static_cast<T>(n);
        return true;
    }

    bool addon(AddonRelease& a) {
        unsigned seen = 0;
        return record([&](std::string_view name) {
                   if (name == "tier")
                       return once(seen, 1) && tier(a.tier);
                   if (name == "preserve")
                       return once(seen, 2) && strings(a.preserve);
                   if (name == "files")
                       return once(seen, 4) && files(a.files);
                   return false;
               }) &&
               (seen | 2) == 7;
    }

    bool tier(Tier& t) {
        if (!string(scratch_))
            return false;
        if (scratch_ == "free")
            t = Tier::Free;
        else if (scratch_ == "pro")
            t = Tier::Pro;
        else
            return false;
        return true;
    }

    bool strings(std::vector<std::string>& out) {
        if (!c_.accept('['))
            return false;
        if (c_.accept(']'))
            return true;
        do {
            if (!string(out.emplace_back()))
                return false;
        } while (c_.accept(','));
        return c_.accept(']');
    }

    // A file entry exactly as the release service writes it, {"sha256":"…","bytes":N} with no
    // whitespace, escapes or bytes outside printable ASCII in the digest, read in one pass.
    // Anything else is left unread for the member-by-member reading, which gives the same values.
    bool compact_file(FileEntry& e) {
        static constexpr std::string_view head = "{\"sha256\":\"";
        static constexpr std::string_view middle = "\",\"bytes\":";
        const std::string_view text = c_.rest();
        if (!text.starts_with(head))
            return false;
        std::size_t i = text.find('"', head.size());
        if (i == std::string_view::npos)
            return false;
        const auto digest = text.substr(head.size(), i - head.size());
        if (!quotes_as_is(digest) || text.substr(i, middle.size()) != middle)
            return false;
        i += middle.size();
        // A plain whole number: no sign, no leading zero, no fraction or exponent, within 64 bits.
        const std::size_t first = i;
        std::uint64_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            const auto d = static_cast<std::uint64_t>(text[i] - '0');
            if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                return false;
            n = n * 10 + d;
            ++i;
        }
        if (i == first || (text[first] == '0' && i - first > 1) || i == text.size() ||
            text[i] != '}')
            return false;
        e.sha256.assign(digest);
        e.bytes = n;
        c_.consume(i + 1);
        c_.skip_space();
        return true;
    }

    bool file(FileEntry& e) {
        if (compact_file(e))
            return true;
        unsigned seen = 0;
        return record([&](std::string_view name) {
                   if (name == "sha256") {
                       if (!once(seen, 1) || !string(scratch_))
                           return false;
                       e.sha256.assign(scratch_);
                       return true;
                   }
                   if (name == "bytes")
                       return once(seen, 2) && integer(e.bytes);
                   return false;
               }) &&
               seen == 3;
    }

    json::Cursor c_;
    std::string name_;
    std::string path_;
    std::string scratch_;
};

} // namespace

json::Result<ReleaseManifest> parse(std::string_view text) {
    ReleaseManifest m;
    if (DirectReader(text).manifest(m))
        return m;
    return json::read_text<ReleaseManifest>(text);
}

void write_file_entry(json::Writer& w, const FileEntry& e) {
    w.begin_object().key("sha256").string(e.sha256).key("bytes").number(e.bytes).end_object();
}

namespace {

// The files of an addon in the compact form, when every path and digest quotes as it is (as the
// release service writes them): the same bytes the writer gives, without its per-value work, which
// dominates a large release. False, with nothing written, when any text needs quoting.
bool write_plain_files(json::Writer& w, const FileMap& files) {
    return w.raw_from([&](std::string& out) {
        out.push_back('{');
        bool first = true;
        for (const auto& [path, entry] : files) {
            const std::string_view digest = entry.sha256;
            if (!quotes_as_is(path) || !quotes_as_is(digest))
                return false;
            if (!first)
                out.push_back(',');
            first = false;
            out.push_back('"');
            out += path;
            out += "\":{\"sha256\":\"";
            out += digest;
            out += "\",\"bytes\":";
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, entry.bytes);
            out.append(buf, end);
            out.push_back('}');
        }
        out.push_back('}');
        return true;
    });
}

} // namespace

void write_files(json::Writer& w, const FileMap& files) {
    if (write_plain_files(w, files))
        return;
    w.begin_object();
    for (const auto& [path, entry] : files) {
        w.key(path);
        write_file_entry(w, entry);
    }
    w.end_object();
}

namespace {

// Text built in code rather than read from JSON may hold bytes that JSON cannot carry; the writer
// finds them as it quotes. `w` holds only valid text so far.
std::expected<void, std::string> write_with_signature(json::Writer& w, const ReleaseManifest& m,
                                                      std::string_view signature) {
    w.begin_object();
    w.key("contract").number(m.contract);
    w.key("channel").string(m.channel);
    w.key("release").string(m.release);
    w.key("generated_at").number(m.generated_at);
    w.key("interface").number(m.interface);
    w.key("addons").begin_object();
    for (const auto& [name, addon] : m.addons) {
        w.key(name).begin_object();
        w.key("tier").string(tier_name(addon.tier));
        if (!addon.preserve.empty()) {
            w.key("preserve").begin_array();
            for (const auto& p : addon.preserve) {
                w.string(p);
            }
            w.end_array();
        }
        w.key("files");
        write_files(w, addon.files);
        w.end_object();
    }
    w.end_object();
    w.key("signature_hex").string(signature);
    w.end_object();
    if (!w.all_utf8())
        return std::unexpected(std::string("text is not valid UTF-8"));
    return {};
}

// Room for the compact form from the counts alone (a walk of every file would cost as much as
// the writing): entries are taken at a typical size, and growth covers longer paths.
std::size_t size_hint(const ReleaseManifest& m, std::size_t signature) {
    std::size_t n = 160 + m.channel.size() + m.release.size() + signature;
    for (const auto& [name, addon] : m.addons)
        n += name.size() + 64 + 16 * addon.preserve.size() + 160 * addon.files.size();
    return n;
}

} // namespace

std::expected<void, std::string> write(json::Writer& w, const ReleaseManifest& m) {
    if (w.all_utf8())
        return write_with_signature(w, m, m.signature_hex);
    // The writer holds bad text already, so this value's own check needs a writer of its own.
    json::Writer own;
    auto r = write_with_signature(own, m, m.signature_hex);
    w.raw(own.str());
    return r;
}

std::expected<std::string, std::string> to_json(const ReleaseManifest& m) {
    json::Writer w;
    w.reserve(size_hint(m, m.signature_hex.size()));
    if (auto r = write(w, m); !r)
        return std::unexpected(r.error());
    return w.take();
}

std::expected<std::string, std::string> signing_bytes(const ReleaseManifest& m) {
    // The signature never covers its own value: the member is written empty.
    json::Writer w{std::string(signing_prefix)};
    w.reserve(signing_prefix.size() + size_hint(m, 0));
    if (auto r = write_with_signature(w, m, ""); !r)
        return std::unexpected(r.error());
    return w.take();
}

std::expected<void, ManifestError> verify(const ReleaseManifest& m,
                                          std::string_view public_key_hex) {
    using K = ManifestError::Kind;
    if (m.contract != supported_contract) {
        return std::unexpected(ManifestError{K::Contract, m.contract, {}});
    }
    auto key = qv_auction_ingest::hex::decode_hex(public_key_hex);
    if (!key)
        return std::unexpected(ManifestError{K::Hex});
    if (!qv_auction_ingest::signing::is_usable_ed25519_key(*key))
        return std::unexpected(ManifestError{K::Key});
    auto sig = qv_auction_ingest::hex::decode_hex(m.signature_hex);
    if (!sig)
        return std::unexpected(ManifestError{K::Hex});
    if (sig->size() != 64)
        return std::unexpected(ManifestError{K::Signature});
    auto bytes = signing_bytes(m);
    if (!bytes)
        return std::unexpected(ManifestError{K::Encode, 0, bytes.error()});
    if (!qv_auction_ingest::signing::verify_ed25519(*key, *sig, *bytes)) {
        return std::unexpected(ManifestError{K::Signature});
    }
    return {};
}

} // namespace manifest
} // namespace qv_release
