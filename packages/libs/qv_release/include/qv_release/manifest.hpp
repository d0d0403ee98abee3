#pragma once
// The signed release format: what a release holds, its one JSON form, the bytes its signature
// covers and the signature check.
#include "qv_core/json.hpp"
#include "qv_release/file_map.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_release {

// Content class of an addon release and of an account; free orders before pro.
enum class Tier { Free, Pro };

std::string_view tier_name(Tier t);

struct AddonRelease {
    Tier tier = Tier::Free;
    std::vector<std::string> preserve; // kept from the installed folder by an install
    FileMap files;                     // relative path ("/"-joined) -> entry

    static qv_core::json::Result<AddonRelease> from_json(const qv_core::json::Value& v);
    friend bool operator==(const AddonRelease&, const AddonRelease&) = default;
};

struct ReleaseManifest {
    std::uint32_t contract = 0;
    std::string channel;
    std::string release;
    std::uint64_t generated_at = 0;
    std::uint32_t interface = 0;
    std::map<std::string, AddonRelease> addons; // addon folder name -> release
    std::string signature_hex;                  // empty in an unsigned manifest

    static qv_core::json::Result<ReleaseManifest> from_json(const qv_core::json::Value& v);
    friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

struct ManifestError {
    enum class Kind { Contract, Hex, Key, Signature, Encode };
    Kind kind;
    std::uint32_t contract = 0; // Contract: the number found
    std::string detail;         // Encode: the writer's text

    std::string text() const;
    friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

namespace manifest {

// The only contract number this launcher understands.
inline constexpr std::uint32_t supported_contract = 2;

// Domain-separation label in front of the signed bytes: names the release format and its version.
// It must equal the label of the service's release signer.
inline constexpr std::string_view signing_prefix = "reruzaded-release-v2\n";
static_assert(signing_prefix.size() == 21);

// Why an addon name cannot be a folder of the AddOns folder, or nullopt when it can: it must be
// one plain path component that names none of the launcher's own entries there.
std::optional<std::string> addon_name_problem(std::string_view name);

// Reads a manifest from JSON text (object or array form); any refusal refuses it whole.
qv_core::json::Result<ReleaseManifest> parse(std::string_view text);

// The compact writer. Fails only for text that is not valid UTF-8.
std::expected<void, std::string> write(qv_core::json::Writer& w, const ReleaseManifest& m);
std::expected<std::string, std::string> to_json(const ReleaseManifest& m);
void write_file_entry(qv_core::json::Writer& w, const FileEntry& e);
// An addon's files as one JSON object, keys in byte order.
void write_files(qv_core::json::Writer& w, const FileMap& files);

// The label followed by the compact form of `m` with its signature emptied.
std::expected<std::string, std::string> signing_bytes(const ReleaseManifest& m);

// Checks the contract number and the Ed25519 signature against the release signer's key
// (64 hex digits).
std::expected<void, ManifestError> verify(const ReleaseManifest& m,
                                          std::string_view public_key_hex);

} // namespace manifest
} // namespace qv_release

template <> struct qv_core::json::Read<qv_release::Tier> {
    static Result<qv_release::Tier> from(const Value& v);
};
