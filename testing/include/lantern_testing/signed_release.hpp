#pragma once
// Signed releases for tests of the release check and the remote install: manifests built from
// maps of path to content, signed with a key made in the test, and published with their files on
// the test service.
#include "lantern_testing/ed25519.hpp"
#include "lantern_testing/test_service.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_release/manifest.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lantern_testing {

using Files = std::map<std::string, std::string>; // relative path -> content

struct AddonContent {
    qv_release::Tier tier = qv_release::Tier::Free;
    Files files;
    std::vector<std::string> preserve = {};
};

inline qv_release::ReleaseManifest make_release(std::string channel, std::string release,
                                                const std::map<std::string, AddonContent>& addons,
                                                std::uint32_t interface = 11200) {
    qv_release::ReleaseManifest m;
    m.contract = 2;
    m.channel = std::move(channel);
    m.release = std::move(release);
    m.generated_at = 1'700'000'000;
    m.interface = interface;
    for (const auto& [name, addon] : addons) {
        qv_release::AddonRelease a{addon.tier, addon.preserve, {}};
        for (const auto& [path, content] : addon.files) {
            a.files[path] = qv_release::FileEntry{qv_auction_ingest::signing::sha256_hex(content),
                                                  content.size()};
        }
        m.addons[name] = std::move(a);
    }
    return m;
}

inline qv_release::ReleaseManifest signed_by(qv_release::ReleaseManifest m, const Ed25519Key& key) {
    m.signature_hex.clear();
    auto bytes = qv_release::manifest::signing_bytes(m);
    if (!bytes)
        throw std::runtime_error(bytes.error());
    m.signature_hex = key.sign_hex(*bytes);
    return m;
}

inline std::string manifest_json(const qv_release::ReleaseManifest& m) {
    auto text = qv_release::manifest::to_json(m);
    if (!text)
        throw std::runtime_error(text.error());
    return *text;
}

// The split form of a delivery: {"core":…,"guides":…,"minimum":…,"maximum":…,"format":…}.
inline std::string split_json(const qv_release::ReleaseManifest& core,
                              const qv_release::ReleaseManifest& guides, std::uint32_t minimum = 1,
                              std::uint32_t maximum = 3, std::uint32_t format = 2) {
    return fmt::format(R"({{"core":{},"guides":{},"minimum":{},"maximum":{},"format":{}}})",
                       manifest_json(core), manifest_json(guides), minimum, maximum, format);
}

// Serves every file of `addons` under its tier and hash.
inline void publish_files(TestService& service, const std::map<std::string, AddonContent>& addons) {
    for (const auto& [name, addon] : addons) {
        for (const auto& [path, content] : addon.files) {
            service.set_blob(std::string(qv_release::tier_name(addon.tier)),
                             qv_auction_ingest::signing::sha256_hex(content), content);
        }
    }
}

} // namespace lantern_testing
