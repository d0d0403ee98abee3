/*
 * Finds an update in a feed, downloads its archive, verifies the signature and unpacks the archive
 * into a folder. Endpoints and headers are set first; check then asks the endpoints in turn and
 * may yield an Offer, which download fetches and returns only once verify_signature has accepted
 * it. unpack_tar_gz is a separate step that checks paths and links but no signature, so it belongs
 * after download. Version parsing serves the launcher's own version, the feed and the version
 * named in a signature.
 */
#include "updater.hpp"

#include "crypto.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_wow_paths/paths.hpp"
#include "secret.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace json = qv_core::json;
namespace fs = std::filesystem;

namespace quorvane_launcher::updater {

// ---------------------------------------------------------------------------------------------
// Versions.

namespace {

// False for an empty text, so decimal refuses "" and an empty field never counts as zero.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain decimal digits that fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view s) {
    if (!all_digits(s))
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap silently. At v =
        // 1844674407370955161 the digit 5 still fits and gives the largest 64-bit value; for the
        // digit 6 the limit drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A version number: decimal without leading zeros.
std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes, "01" does not.
    if (s.size() > 1 && s[0] == '0')
        return std::nullopt;
    return decimal(s);
}

// Gives at least one piece and keeps empty ones: "" yields one empty piece, "a..b" yields three.
// The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
        if (at == std::string_view::npos)
            return out;
        start = at + 1;
    }
}

// Splits and checks the dotted part after "-" or "+". The number rule applies to pre-releases
// alone: "01" is refused there but accepted as build metadata.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
    std::vector<std::string> out;
    for (auto id : split(s, '.')) {
        // Catches a dangling "1.2.3-" as well as "a..b", since split keeps empty pieces.
        if (id.empty())
            return std::nullopt;
        // The cast is needed because isalnum is undefined for negative char values, which bytes
        // above 127 can be.
        for (char c : id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return std::nullopt;
        if (pre && all_digits(id) && !number(id))
            return std::nullopt; // leading zero, or too large to compare
        out.emplace_back(id);
    }
    return out;
}

// Numbers rank below texts, numbers compare by value and texts by bytes, so "2" < "10" < "alpha".
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Numerically: without leading zeros the longer number is the larger.
        auto strip = [](std::string_view s) {
            // Stops at the last character, so "000" becomes "0" and not an empty text.
            while (s.size() > 1 && s[0] == '0')
                s.remove_prefix(1);
            return s;
        };
        auto sa = strip(a), sb = strip(b);
        // Comparing lengths first avoids converting to an integer, which a long build number could
        // overflow. "9" against "10" is settled as 1 against 2 digits; equal lengths then compare
        // as text.
        if (sa.size() != sb.size())
            return sa.size() <=> sb.size();
        if (auto c = sa.compare(sb); c != 0)
            return c <=> 0;
        return a.compare(b) <=> 0; // "01" and "1": keep the order total
    }
    if (an)
        return std::strong_ordering::less;
    if (bn)
        return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first differing identifier decides. If one list is the start of the other the longer one is
// larger, so "alpha" comes before "alpha.1".
std::strong_ordering compare_list(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids, char sep) {
    std::string out;
    for (const auto& id : ids) {
        // The separator depends on the text so far being non-empty, so an empty first element
        // would get none after it; identifiers refuses empty ones.
        if (!out.empty())
            out.push_back(sep);
        out += id;
    }
    return out;
}

// Version::parse does not accept a leading "v", so callers remove it first: "v1.2.3" becomes
// "1.2.3".
std::string_view strip_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v')
        s.remove_prefix(1);
    return s;
}

} // namespace

// Cuts from the right: "1.2.3-rc.1+b-7" first gives up the build "b-7", then the pre-release
// "rc.1", and leaves "1.2.3". Build metadata must go first because it may contain a "-" that would
// otherwise be taken as the start of a pre-release.
std::optional<Version> Version::parse(std::string_view text) {
    Version v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first dash counts, so "1.0.0-a-b" has the single pre-release identifier "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre)
            return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    // Short forms such as "1.2" are refused rather than filled up with zeros.
    if (core.size() != 3)
        return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string Version::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty())
        out += "-" + join(pre, '.');
    if (!build.empty())
        out += "+" + join(build, '.');
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0)
        return c;
    // A release ranks above its own pre-releases: "1.0.0" is greater than "1.0.0-rc.1". This must
    // be settled before compare_list, which would rank the empty list lowest.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_list(a.pre, b.pre); c != 0)
        return c;
    // Build metadata takes part in the order, so "1.0.0+2" is greater than "1.0.0+1", and both are
    // greater than "1.0.0".
    return compare_list(a.build, b.build);
}

// ---------------------------------------------------------------------------------------------
// The feed record.

json::Result<PlatformRelease> PlatformRelease::from_json(const json::Value& v) {
    auto rec = json::Record::of(v, "a platform release");
    if (!rec)
        return std::unexpected(rec.error());
    PlatformRelease p;
    p.url = rec->required<std::string>("url");
    p.signature = rec->required<std::string>("signature");
    if (rec->error())
        return std::unexpected(*rec->error());
    return p;
}

json::Result<FeedRelease> FeedRelease::from_json(const json::Value& v) {
    auto rec = json::Record::of(v, "an update release");
    if (!rec)
        return std::unexpected(rec.error());
    FeedRelease r;
    r.version_text = rec->required<std::string>("version");
    r.notes = rec->with_default<std::optional<std::string>>("notes", std::nullopt);
    // A feed without this field still parses; check then reports that there is no release for the
    // platform.
    r.platforms = rec->with_default<std::map<std::string, PlatformRelease>>("platforms", {});
    if (rec->error())
        return std::unexpected(*rec->error());
    // Done after the error check above, so a missing field is reported as such and not as an
    // invalid version.
    auto parsed = Version::parse(strip_v(r.version_text));
    if (!parsed)
        return std::unexpected(
            json::Error{fmt::format("invalid version `{}` in field `version`", r.version_text)});
    r.version = std::move(*parsed);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Signatures.

namespace {

// The lines of a text; a final line end is optional, "\r\n" counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Removes one line end only: "a\nb\n" has two lines, while "a\n\n" keeps an empty second one.
    // The line counts checked by the callers rely on this. The results are views into `text`.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    auto out = split(text, '\n');
    for (auto& l : out)
        if (l.ends_with('\r'))
            l.remove_suffix(1);
    return out;
}

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

} // namespace

// The configured text is base64 around two lines: a comment, and a second base64 text with the key
// itself. Each malformed case gives the same message.
std::expected<PublicKey, std::string> PublicKey::from_config(std::string_view base64_text) {
    const std::string bad = "The updater's public key is not a valid Ed25519 public key.";
    auto text = crypto::base64_decode(base64_text);
    if (!text)
        return std::unexpected(bad);
    auto lines = lines_of(*text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(bad);
    auto raw = crypto::base64_decode(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which is how they
    // are cut apart below.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return std::unexpected(bad);
    PublicKey k{raw->substr(2, 8), raw->substr(10, 32)};
    // A key of small order would let anyone sign (the all-zero placeholder key is one).
    if (!qv_auction_ingest::signing::is_usable_ed25519_key(k.key))
        return std::unexpected(bad);
    return k;
}

// Checks two signatures: one over the BLAKE2b-512 hash of `data`, and one over that signature
// followed by the comment. The version is read from the comment only after both hold, because the
// second is what binds the comment to the data.
std::expected<void, std::string> verify_signature(const PublicKey& key, std::string_view data,
                                                  std::string_view signature_base64,
                                                  std::optional<std::string_view> version) {
    const std::string malformed = "The update's signature is malformed.";
    auto text = crypto::base64_decode(signature_base64);
    if (!text)
        return std::unexpected(malformed);
    auto lines = lines_of(*text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return std::unexpected(malformed);
    auto sig = crypto::base64_decode(lines[1]);
    auto global = crypto::base64_decode(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the second
    // signature is the bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(malformed);
    // The signature carries "ED" where the key carries "Ed"; the difference in case is significant
    // here.
    if (sig->substr(0, 2) != "ED")
        return std::unexpected("The update's signature uses an unsupported algorithm.");
    // Compared before verifying, so a signature made under another key id gets its own message
    // instead of the general one below.
    if (sig->substr(2, 8) != key.key_id)
        return std::unexpected("The update was signed with another key than the updater's.");
    const std::string signature = sig->substr(10);
    if (!qv_auction_ingest::signing::verify_ed25519(key.key, signature, crypto::blake2b512(data)))
        return std::unexpected("The update's signature does not verify.");
    // The prefix is not part of the signed text, so it has to be cut off before the comment is
    // verified.
    const std::string_view comment = lines[2].substr(trusted_prefix.size());
    if (!qv_auction_ingest::signing::verify_ed25519(key.key, *global,
                                                    signature + std::string(comment)))
        return std::unexpected("The update's signed comment does not verify.");

    // Without an expected version the two signature checks are the whole test.
    if (!version)
        return {};
    std::optional<std::string_view> signed_version;
    // Fields are separated by tabs and the first "version:" counts. From "a:1\tversion:1.4.0" the
    // second field matches, and dropping its 8-character name leaves "1.4.0".
    for (auto field : split(comment, '\t')) {
        if (field.starts_with("version:")) {
            signed_version = field.substr(8);
            break;
        }
    }
    if (!signed_version)
        return std::unexpected("The update's signature names no version.");
    auto a = Version::parse(strip_v(*signed_version));
    auto b = Version::parse(strip_v(*version));
    // Parsed versions are compared when both sides parse, so "v1.4.0" matches "1.4.0". Otherwise
    // the raw texts must be identical.
    const bool same = a && b ? *a == *b : *signed_version == *version;
    if (!same)
        return std::unexpected(fmt::format("The update's signature is for version {}, not {}.",
                                           *signed_version, *version));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Check and download.

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns one string that libcurl allocated, which has to be released with curl_free. It must not be
// copied, or both copies would free the same string.
struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

std::string status_text(long status) {
    static const std::map<long, std::string_view> reasons = {
        {400, "Bad Request"},         {401, "Unauthorized"},          {403, "Forbidden"},
        {404, "Not Found"},           {408, "Request Timeout"},       {410, "Gone"},
        {429, "Too Many Requests"},   {500, "Internal Server Error"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    auto it = reasons.find(status);
    // A listed status reads "404 Not Found"; an unlisted one is the number alone, such as "418".
    return it == reasons.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// The total announced by "Content-Length", when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const http::Response& head) {
    // The value is only used for progress, so a missing or odd header such as "12, 12" gives none
    // instead of an error.
    auto v = head.header("content-length");
    return v ? decimal(*v) : std::nullopt;
}

} // namespace

// Parses the URL with libcurl and writes it out again with the host in lower case and the scheme's
// default port dropped: 443 disappears from an https URL, 8443 stays. A text without a scheme is
// refused, since no flag asks for a default one.
std::expected<std::string, std::string> normalise_url(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u)
        return std::unexpected("out of memory");
    // libcurl needs a terminating zero, which a string_view does not promise.
    const std::string text(url);
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(curl_url_strerror(rc));
    {
        CurlString host;
        if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) == CURLUE_OK && host.p) {
            std::string lower(host.p);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            curl_url_set(u.get(), CURLUPART_HOST, lower.c_str(), 0);
        }
    }
    CurlString out;
    if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &out.p, CURLU_NO_DEFAULT_PORT);
        rc != CURLUE_OK)
        return std::unexpected(curl_url_strerror(rc));
    return std::string(out.p);
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

Updater::~Updater() {
    // Header values may be tokens, so they are overwritten before their memory is released.
    wipe_values(headers_);
}

// Builds the list aside and swaps it in at the end, so one bad URL leaves the earlier endpoints in
// place.
std::expected<void, std::string> Updater::set_endpoints(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const auto& url : urls) {
        auto n = normalise_url(url);
        if (!n)
            return std::unexpected(n.error());
        // Tested on the normalised form, which is also the form stored and requested.
        if (!n->starts_with("https://"))
            return std::unexpected("The updater's endpoint must use the `https` protocol.");
        out.push_back(std::move(*n));
    }
    endpoints_ = std::move(out);
    return {};
}

std::expected<void, std::string> Updater::add_header(std::string name, std::string value) {
    // A colon in the name would move the boundary between name and value when the header is sent.
    if (!http::header_safe(name) || !http::header_safe(value) || name.empty() ||
        name.find(':') != std::string::npos) {
        wipe_bytes(value.data(), value.capacity()); // it may be a token
        // A name that fails the character check is shown as "?", which keeps its raw characters
        // out of the message.
        return std::unexpected(fmt::format("The update request header `{}` is not valid.",
                                           http::header_safe(name) ? name : "?"));
    }
    headers_.emplace_back(std::move(name), std::move(value));
    return {};
}

// Settings common to the feed request and the download; only the size limit differs, 1 MiB for the
// feed and `archive_limit` for the archive.
http::Options Updater::options(std::size_t max_body) const {
    http::Options o;
    o.timeout = timeout_;
    o.max_body = max_body;
    o.user_agent = fmt::format("quorvane-launcher/{}", settings_.current_version);
    o.ca_file = settings_.ca_file;
    return o;
}

// Yields an Offer, none when there is nothing to install, or an error. An endpoint that cannot be
// reached or answers outside 200 to 299 passes the turn to the next. The first one that answers
// within that range settles the result, even if its content is invalid.
std::expected<std::optional<Offer>, std::string> Updater::check() const {
    if (endpoints_.empty())
        return std::unexpected("The updater has no endpoint.");
    auto current = Version::parse(strip_v(settings_.current_version));
    if (!current)
        return std::unexpected(fmt::format("The launcher's version {} is not a semantic version.",
                                           settings_.current_version));
    std::string last_error;
    for (const auto& endpoint : endpoints_) {
        http::Request req;
        req.url = endpoint;
        req.headers = headers_;
        req.headers.emplace_back("Accept", "application/json");
        auto res = http::send(req, options(1024 * 1024));
        // Wipes this request's copy of the headers straight after sending, ahead of the return
        // paths below; `headers_` itself stays for the next request.
        wipe_values(req.headers);
        if (!res) {
            last_error = fmt::format("Could not reach the update feed: {}", res.error().message);
            continue;
        }
        // The feed's way of saying there is no update; it has no body to parse.
        if (res->status == 204)
            return std::nullopt;
        if (res->status < 200 || res->status > 299) {
            last_error =
                fmt::format("Update feed request failed with status: {}", status_text(res->status));
            continue;
        }
        auto release = json::read_text<FeedRelease>(res->body);
        if (!release)
            return std::unexpected(
                fmt::format("The update feed's answer is not valid: {}", release.error().text()));
        // Looked up before the rule is asked, so a feed lacking this platform is an error even
        // when its version would not have been offered.
        auto it = release->platforms.find(settings_.platform);
        if (it == release->platforms.end())
            return std::unexpected(
                fmt::format("The update feed has no release for {}.", settings_.platform));
        // With no rule set nothing is ever offered.
        if (!rule_ || !rule_(*current, *release))
            return std::nullopt;
        auto url = normalise_url(it->second.url);
        if (!url)
            return std::unexpected(url.error());
        // The version is written out from its parsed form, so a leading "v" in the feed is gone.
        // download can require the signature to name this version.
        return Offer{release->version.text(), std::move(*url), release->notes,
                     it->second.signature};
    }
    // Reached only when each endpoint failed, and there is at least one, so the text is never
    // empty. It describes the last failure.
    return std::unexpected(last_error);
}

std::expected<std::string, std::string> Updater::download(
    const Offer& offer,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) const {
    // Parsed before the request, so an unusable configured key is reported without downloading
    // anything.
    auto key = PublicKey::from_config(settings_.pubkey);
    if (!key)
        return std::unexpected(key.error());
    http::Request req;
    req.url = offer.url;
    req.headers = headers_;
    req.headers.emplace_back("Accept", "application/octet-stream");
    auto o = options(archive_limit);
    // The outer optional says whether the header has been read, the inner one whether it held a
    // length. An absent length is thus remembered too and not looked up for each piece.
    std::optional<std::optional<std::uint64_t>> total; // read once, from the first piece's head
    o.on_chunk = [&](std::size_t length, const http::Response& head) {
        // Pieces of an error page are not reported as download progress.
        if (head.status < 200 || head.status > 299 || !on_chunk)
            return;
        if (!total)
            total = content_length(head);
        on_chunk(length, *total);
    };
    auto res = http::send(req, o);
    wipe_values(req.headers);
    if (!res) {
        const auto& f = res.error();
        // If an error answer also breaks off in its body, the status tells more than the broken
        // transfer does. A body over the size limit keeps its own message.
        if (f.stage == http::Failure::Stage::Body && !f.too_large &&
            (f.status < 200 || f.status > 299))
            return std::unexpected(
                fmt::format("Download request failed with status: {}", status_text(f.status)));
        return std::unexpected(fmt::format("Could not download the update: {}", f.message));
    }
    if (res->status < 200 || res->status > 299)
        return std::unexpected(
            fmt::format("Download request failed with status: {}", status_text(res->status)));
    std::optional<std::string_view> version;
    // A view into `offer`, which outlives this call.
    if (settings_.require_signed_version)
        version = offer.version;
    // The bytes leave this method only after this check; on failure they are dropped with `res`.
    if (auto ok = verify_signature(*key, res->body, offer.signature, version); !ok)
        return std::unexpected(ok.error());
    // The body is a member of `res`, not a local of its own, so without the move the whole archive
    // would be copied.
    return std::move(res->body);
}

// ---------------------------------------------------------------------------------------------
// Unpacking.

namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Closes the descriptor on whichever path leaves the scope; -1 means none is open.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads errno, so it has to be called before another system call can change it.
std::string os_error(std::string_view what, const fs::path& rel) {
    return fmt::format("Could not unpack the update ({} {}): {}", what, rel.string(),
                       std::strerror(errno));
}

// The permission bits an unpacked entry must not carry: the process's file-creation mask, read
// from /proc without changing it (the mask is the whole process's, other threads create files
// too), and never less than group and world write, so that the program folder cannot be changed
// by other users whatever the archive says.
mode_t masked_bits() {
    constexpr mode_t least = 022;
    auto status = qv_wow_paths::read_file_bounded("/proc/self/status", 1 << 16);
    if (!status || !*status)
        return least;
    const std::string_view text = **status;
    // The leading newline ties the match to the start of a line.
    constexpr std::string_view key = "\nUmask:";
    const auto at = text.find(key);
    if (at == std::string_view::npos)
        return least;
    // If nothing follows the key this is npos, the loop does not run and the result is the minimum
    // mask.
    std::size_t i = text.find_first_not_of(" \t", at + key.size());
    mode_t mask = 0;
    // Reads octal digits: "0027" becomes 2 * 8 + 7 = 23, which is 027. Joined with 022 it stays
    // 027, while "0002" ends up as 022.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i)
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(text[i] - '0'));
    return (mask & 0777) | least;
}

// Creates the missing folders on the way to `rel` inside `dest`; an existing step must be a
// real folder, never a link, so nothing is written outside through one.
std::expected<void, std::string> make_parents(const fs::path& dest, const fs::path& rel) {
    // For "a/b/c" this makes "a" and "a/b" and leaves "c" to the caller. `dest` must exist
    // already, because it is not created here.
    fs::path at = dest;
    fs::path parent = rel.parent_path();
    for (const auto& part : parent) {
        at /= part;
        struct stat st {};
        // lstat looks at the entry itself; stat would follow a link and report the folder behind
        // it.
        if (::lstat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(fmt::format(
                    "The update archive leads through a file or link: {}", rel.string()));
            continue;
        }
        // Anything but a missing entry is an error. The folders get ordinary permissions, which a
        // later entry for the same folder may change.
        if (errno != ENOENT || ::mkdir(at.c_str(), 0755) != 0)
            return std::unexpected(os_error("creating the folder of", rel));
    }
    return {};
}

// What the archive has put into the destination so far, by relative path ("a/b"): links are
// resolved against it, and hard links may only name a regular file in it.
struct Unpacked {
    enum class Kind { Folder, File, Link };
    struct Node {
        Kind kind;
        std::string target; // a link's
    };
    std::map<std::string, Node> nodes;

    static std::string key(const std::vector<std::string>& parts) { return join(parts, '/'); }
    // Dropping "." gives "a/./b" and "a/b" the same key, so lookups do not depend on how the
    // archive spells a path.
    static std::vector<std::string> parts(const fs::path& rel) {
        std::vector<std::string> out;
        for (const auto& p : rel)
            if (p != ".")
                out.push_back(p.string());
        return out;
    }
    // Folders that only make_parents created are not found here, which suits resolve: an unknown
    // name counts as a plain folder.
    const Node* find(const std::vector<std::string>& parts) const {
        auto it = nodes.find(key(parts));
        return it == nodes.end() ? nullptr : &it->second;
    }

    // Where `target`, read in the folder `at`, leads: component by component, following every
    // link unpacked so far, as the kernel would. None when it leaves the destination (absolute,
    // ".." above the top, or through a link that does) or passes too many links. A name not
    // unpacked (yet) is taken as a plain folder.
    std::optional<std::vector<std::string>> resolve(std::vector<std::string> at,
                                                    std::string_view target, int& hops) const {
        if (target.empty() || target.front() == '/')
            return std::nullopt;
        for (auto part : split(target, '/')) {
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                // From the folder "a", the target "../b" goes up to the top and ends at "b".
                // "../../b" needs a second step up from the top and is refused.
                if (at.empty())
                    return std::nullopt;
                at.pop_back();
                continue;
            }
            // The name is added first because nodes are stored by full path. If it proves to be a
            // link it is taken off again, as a link's target is read from the folder holding the
            // link: in "a", a link "l" to "../b" leads to "b".
            at.emplace_back(part);
            const Node* node = find(at);
            if (node && node->kind == Kind::Link) {
                // The counter is shared by the nested calls, so a link that points to itself ends
                // at the 41st step instead of recursing without end.
                if (++hops > max_hops)
                    return std::nullopt;
                at.pop_back();
                auto next = resolve(std::move(at), node->target, hops);
                if (!next)
                    return std::nullopt;
                at = std::move(*next);
            }
        }
        return at;
    }
    // The walk starts in the folder that holds the link: for "a/l" that is "a". `link` must have
    // at least one part.
    bool stays_inside(const std::vector<std::string>& link, std::string_view target) const {
        int hops = 0;
        return resolve({link.begin(), link.end() - 1}, target, hops).has_value();
    }

    static constexpr int max_hops = 40; // the kernel's own limit
};

} // namespace

// Unpacks entry by entry and stops at the first problem, leaving in `dest` what was written up to
// then. The last link check runs after the whole archive is on disk, so the tree is fit for use
// only when this succeeds.
std::expected<void, std::string> unpack_tar_gz(std::string_view data, const fs::path& dest) {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a)
        return std::unexpected("out of memory");
    // No other format is registered, so a zip file, for example, is refused.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // libarchive may fail without a message (a null text, which fmt refuses with a throw).
    const auto broken = [&] {
        const char* e = archive_error_string(a.get());
        return std::unexpected(
            fmt::format("The update archive cannot be read: {}", e ? e : "unknown error"));
    };
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
        return broken();
    std::size_t entries = 0;
    Unpacked unpacked;
    const mode_t masked = masked_bits();
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        // After a warning the header can still be used; other results end the unpacking.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return broken();
        const char* raw_name = archive_entry_pathname(entry);
        // The name may be null, which a std::string must not be built from.
        const std::string name = raw_name ? raw_name : "";
        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        auto path = qv_wow_paths::safe_extract_path(dest, name);
        if (!path) {
            // The archive's own top folder ("./") names the destination itself.
            const bool root = type == AE_IFDIR && !name.empty() &&
                              name.find_first_not_of("./") == std::string::npos;
            if (root)
                continue;
            return std::unexpected(
                fmt::format("The update archive holds an unsafe path: {}", name));
        }
        const fs::path rel = path->lexically_relative(dest);
        const std::vector<std::string> parts = Unpacked::parts(rel);
        // An archive may list a file before its folder or leave the folder out, so the parents are
        // made here.
        if (auto ok = make_parents(dest, rel); !ok)
            return std::unexpected(ok.error());
        // 0777 drops the set-user and set-group bits, then the mask applies: 04775 becomes 0775
        // and, with 022 masked, 0755.
        const mode_t mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0777 & ~masked;

        const auto leads_out = [&] {
            return std::unexpected(
                fmt::format("The update archive holds a link that leads out of it: {}", name));
        };
        Unpacked::Kind kind = Unpacked::Kind::File;
        std::string link_target;
        // A hard link is recognised by its link name and not by its file type, so this test comes
        // before those on the type.
        if (hardlink) {
            // Only to a regular file this archive has unpacked: its name is then a plain path of
            // real folders, never one through a link.
            auto target = qv_wow_paths::safe_extract_path(dest, hardlink);
            const Unpacked::Node* earlier =
                target ? unpacked.find(Unpacked::parts(target->lexically_relative(dest))) : nullptr;
            if (!earlier || earlier->kind != Unpacked::Kind::File)
                return leads_out();
            // link fails on an existing name instead of replacing it, which is how a repeated name
            // is noticed.
            if (::link(target->c_str(), path->c_str()) != 0)
                return std::unexpected(errno == EEXIST
                                           ? fmt::format("The update archive names {} twice.", name)
                                           : os_error("linking", rel));
        } else if (type == AE_IFDIR) {
            // The folder may already exist because a file inside it came first or the archive
            // lists it twice; then only its permissions are updated.
            struct stat st {};
            if (::lstat(path->c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return std::unexpected(fmt::format("The update archive names {} twice.", name));
            } else if (::mkdir(path->c_str(), 0700) != 0) {
                return std::unexpected(os_error("creating", rel));
            }
            // The owner keeps full access whatever the archive says, or later entries could not be
            // created inside: 0555 becomes 0755.
            if (::chmod(path->c_str(), mode | 0700) != 0)
                return std::unexpected(os_error("setting the permissions of", rel));
            kind = Unpacked::Kind::Folder;
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // Checked against the links unpacked so far, before the link is created.
            if (!target || !unpacked.stays_inside(parts, target))
                return leads_out();
            if (::symlink(target, path->c_str()) != 0)
                return std::unexpected(errno == EEXIST
                                           ? fmt::format("The update archive names {} twice.", name)
                                           : os_error("linking", rel));
            kind = Unpacked::Kind::Link;
            link_target = target;
        } else if (type == AE_IFREG) {
            Fd out;
            // O_EXCL refuses a name that exists, so nothing is overwritten. The file stays private
            // to the owner until its content is complete, and gets its final mode afterwards.
            out.fd =
                ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out.fd < 0)
                return std::unexpected(errno == EEXIST
                                           ? fmt::format("The update archive names {} twice.", name)
                                           : os_error("creating", rel));
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            la_int64_t written = 0;
            for (;;) {
                int r = archive_read_data_block(a.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
                    return broken();
                // Sparse files come with gaps between blocks. If the first block covers 0 to 4096
                // and the next starts at 8192, the seek leaves a hole that reads as zeros.
                if (offset != written && ::lseek(out.fd, offset, SEEK_SET) < 0)
                    return std::unexpected(os_error("writing", rel));
                const char* p = static_cast<const char*>(block);
                std::size_t left = size;
                // write may take only part of the block, so the loop goes on from where it
                // stopped.
                while (left > 0) {
                    ssize_t n = ::write(out.fd, p, left);
                    if (n < 0 && errno == EINTR)
                        continue;
                    // Zero counts as a failure too, as repeating it could loop without progress.
                    if (n <= 0)
                        return std::unexpected(os_error("writing", rel));
                    p += n;
                    left -= static_cast<std::size_t>(n);
                }
                written = offset + static_cast<la_int64_t>(size);
            }
            // Seeking does not lengthen a file, so one that ends in a hole needs its full size set
            // here. fchmod works on the open descriptor and is not reduced by the process's mask;
            // `mode` has already been masked.
            if (::ftruncate(out.fd, archive_entry_size(entry)) != 0 || ::fchmod(out.fd, mode) != 0)
                return std::unexpected(os_error("writing", rel));
            if (auto synced = qv_wow_paths::full_sync(out.fd, *path); !synced)
                return std::unexpected(
                    fmt::format("Could not unpack the update: {}", synced.error().text()));
        } else {
            return std::unexpected(
                fmt::format("The update archive holds an entry of an unsupported kind: {}", name));
        }
        // The folders made on the way are plain folders either way.
        unpacked.nodes[Unpacked::key(parts)] = {kind, std::move(link_target)};
        ++entries;
    }
    // The archive's own top folder is not counted, so an archive with nothing but "./" ends here.
    if (entries == 0)
        return std::unexpected("The update archive is empty.");
    // A link checked when it came may lead out through one that came later ("x/a -> y/../.."
    // then "x/y -> .."): every link again, against the whole tree.
    for (const auto& [key, node] : unpacked.nodes) {
        if (node.kind != Unpacked::Kind::Link)
            continue;
        // In that example "y" is unknown at first, so the walk from "x" goes to "x/y", back to "x"
        // and ends at the top. Once "y" is a link to "..", it leads from "x" to the top already,
        // and the next ".." has nowhere to go.
        if (!unpacked.stays_inside(Unpacked::parts(fs::path(key)), node.target))
            return std::unexpected(
                fmt::format("The update archive holds a link that leads out of it: {}", key));
    }
    return {};
}

} // namespace quorvane_launcher::updater
