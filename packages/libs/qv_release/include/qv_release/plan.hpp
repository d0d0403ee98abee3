#pragma once
// The install plan: a verified release compared with the hashes of what is installed.
#include "qv_release/manifest.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qv_release {

// Addon name -> (relative path -> SHA-256 hex of the installed file). An addon has an entry
// exactly when its folder exists.
using InstalledFiles = std::map<std::string, std::string>;
using Installed = std::map<std::string, InstalledFiles>;

struct AddonStatus {
    struct UpToDate {
        friend bool operator==(const UpToDate&, const UpToDate&) = default;
    };
    struct Change {
        FileMap download;                // what to fetch
        std::vector<std::string> remove; // installed paths that go, in byte order
        bool fresh = false;              // the addon is not installed at all
        friend bool operator==(const Change&, const Change&) = default;
    };
    std::variant<UpToDate, Change> value;

    bool up_to_date() const { return std::holds_alternative<UpToDate>(value); }
    const Change* change() const { return std::get_if<Change>(&value); }
    friend bool operator==(const AddonStatus&, const AddonStatus&) = default;
};

struct AddonPlan {
    std::string name;
    Tier tier = Tier::Free;
    AddonStatus state;
    friend bool operator==(const AddonPlan&, const AddonPlan&) = default;
};

struct Plan {
    std::vector<AddonPlan> addons; // in byte order of the names
    std::uint64_t download_bytes = 0;
    std::uint64_t download_files = 0;
    friend bool operator==(const Plan&, const Plan&) = default;
};

struct PlanError {
    std::string message;
    const std::string& text() const { return message; }
};

namespace plan {

// Fails when a total would pass the 64-bit range, or when an addon name of the release could not
// be a folder of its own in the AddOns folder.
std::expected<Plan, PlanError> plan(const ReleaseManifest& manifest, const Installed& installed);

// The compact JSON form the page receives.
void write(qv_core::json::Writer& w, const Plan& p);
std::string to_json(const Plan& p);

} // namespace plan
} // namespace qv_release
