#pragma once
// The launcher's self-updater: semantic versions, the update feed's release record, the signature
// of an update archive, the feed check and the archive download, and unpacking an archive into a
// folder. Installing the unpacked program and restarting belong to the platform (self_install).
//
// Signatures use the two-line minisign text format on Ed25519: the archive's BLAKE2b-512 digest is
// signed, and a second signature covers that signature together with a trusted comment, whose
// "version:" field names the version the archive was signed for.
#include "http.hpp"
#include "qv_core/json.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher::updater {

// ---- Semantic versions ----------------------------------------------------------------------

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;   // pre-release identifiers
    std::vector<std::string> build; // build-metadata identifiers

    // Strict semantic-version text: no leading "v", no leading zeros in numbers, identifiers of
    // [0-9A-Za-z-] only and never empty.
    static std::optional<Version> parse(std::string_view text);
    std::string text() const;

    // Major, minor, patch; then the pre-release part (none ranks above any); then the build
    // metadata as the last tie-break (none ranks below any). Identifiers compare numerically
    // when both are numbers, numbers rank below other identifiers, others compare by bytes, and
    // a shorter list that is a prefix of a longer one ranks below it.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// ---- The feed's release record ---------------------------------------------------------------

struct PlatformRelease {
    std::string url;
    std::string signature; // base64 of the signature text

    static qv_core::json::Result<PlatformRelease> from_json(const qv_core::json::Value& v);
};

// {"version": text, "notes": text (optional), "platforms": {name: {"url", "signature"}}}
struct FeedRelease {
    std::string version_text;
    Version version;
    std::optional<std::string> notes;
    std::map<std::string, PlatformRelease> platforms;

    static qv_core::json::Result<FeedRelease> from_json(const qv_core::json::Value& v);
};

// ---- Signatures --------------------------------------------------------------------------------

struct PublicKey {
    std::string key_id; // 8 bytes
    std::string key;    // 32 bytes

    // From the configuration's form: base64 of the two-line public-key text.
    static std::expected<PublicKey, std::string> from_config(std::string_view base64_text);
};

// Checks `signature_base64` (base64 of the four-line signature text) over `data` with `key`, and,
// when `version` is given, that its trusted comment's first "version:" field names it (leading
// "v" ignored on both; compared as semantic versions, build metadata included, when both parse,
// else as written).
std::expected<void, std::string> verify_signature(const PublicKey& key, std::string_view data,
                                                  std::string_view signature_base64,
                                                  std::optional<std::string_view> version);

// ---- Check and download ------------------------------------------------------------------------

// What the feed offers under the version rule.
struct Offer {
    std::string version; // the offered version's semantic-version text
    std::string url;     // the archive's download URL, normalised
    std::optional<std::string> notes;
    std::string signature;
};

// Decides whether the feed's release is offered to a launcher of version `current`.
using VersionRule = std::function<bool(const Version& current, const FeedRelease& release)>;

// The URL in its normalised text form (scheme and host in lower case, dot segments resolved,
// default port dropped), or the URL parser's text.
std::expected<std::string, std::string> normalise_url(std::string_view url);

// Largest update archive the updater accepts.
inline constexpr std::size_t archive_limit = 268'435'456;

class Updater {
public:
    struct Settings {
        std::string current_version;        // this launcher's version
        std::string pubkey;                 // the configuration's "pubkey"
        bool require_signed_version = true; // the configuration's "requireSignedVersion"
        std::string platform;               // the feed's platform key
        std::optional<std::filesystem::path> ca_file;
    };

    explicit Updater(Settings settings);
    ~Updater(); // header values may hold a credential: wiped
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
    // Only HTTPS endpoints are taken; otherwise the URL parser's text or the refusal.
    std::expected<void, std::string> set_endpoints(const std::vector<std::string>& urls);
    void set_version_rule(VersionRule rule) { rule_ = std::move(rule); }
    // Sent with the feed request and with the download. Refuses CR, LF and NUL.
    std::expected<void, std::string> add_header(std::string name, std::string value);

    // Asks each endpoint in turn until one answers; none when nothing is offered.
    std::expected<std::optional<Offer>, std::string> check() const;

    // Downloads the offer's archive (bounded by the time-out as a whole and by `archive_limit`),
    // calling `on_chunk` with each piece's length and the total from "Content-Length" (none when
    // missing or not a plain decimal number), then checks its signature. Returns the bytes.
    std::expected<std::string, std::string>
    download(const Offer& offer,
             const std::function<void(std::size_t length, std::optional<std::uint64_t> total)>&
                 on_chunk) const;

private:
    http::Options options(std::size_t max_body) const;

    Settings settings_;
    std::chrono::milliseconds timeout_{30'000};
    std::vector<std::string> endpoints_;
    VersionRule rule_;
    http::Headers headers_;
};

// ---- Unpacking ----------------------------------------------------------------------------------

// Unpacks a gzip-compressed tar archive into the existing, empty folder `dest`. Every entry name
// goes through safe_extract_path; symbolic links must stay inside `dest`, hard links must name an
// entry already unpacked, nothing is written through a link, and only regular files, folders and
// links are taken. Permission bits are kept without set-id bits and narrowed by the file-creation
// mask, group and world write always removed. On failure `dest` may hold part of the archive: the
// caller unpacks into a staging folder and removes it.
std::expected<void, std::string> unpack_tar_gz(std::string_view archive,
                                               const std::filesystem::path& dest);

} // namespace quorvane_launcher::updater
