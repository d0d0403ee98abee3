#pragma once
// The launcher's built-in configuration: identity, the one window, the page's security policy,
// the self-updater's settings and the package information. Everything is a compiled constant;
// nothing of it is read from a file or can be changed by the user.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane_launcher::config {

// "Mossbury’s Lantern" with U+2019 as the apostrophe.
inline constexpr std::string_view product_name = "Mossbury\xE2\x80\x99s Lantern";
inline constexpr std::string_view version = LANTERN_VERSION;
// Names the application data directory and the stored session secret.
inline constexpr std::string_view identifier = LANTERN_APP_ID;
inline constexpr std::string_view package_name = "quorvane_launcher";
inline constexpr std::string_view description =
    "Installs and updates the Mossbury addons for World of Warcraft and uploads your journals.";
inline constexpr std::string_view user_agent = "quorvane-launcher/" LANTERN_VERSION;

// Where the page's pictures of signed-in users live, and the web view's IPC origin.
inline constexpr std::string_view avatar_origin = "https://cdn.discordapp.com";
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

namespace detail {
// A text put together at compile time from pieces: `Write` is a captureless function object that
// hands each piece, in order, to the callable it is given. It runs once to count and once to
// copy, so the result is a constant array of exactly the text's size.
template <class Write> constexpr std::size_t assembled_size() {
    std::size_t size = 0;
    Write{}([&](std::string_view piece) { size += piece.size(); });
    return size;
}
template <class Write> constexpr auto assemble(Write write) {
    std::array<char, assembled_size<Write>()> text{};
    auto out = text.begin();
    write([&](std::string_view piece) { out = std::copy(piece.begin(), piece.end(), out); });
    return text;
}
} // namespace detail

// The page's content-security policy, one row per directive in the order they are written.
struct PolicyDirective {
    std::string_view name;
    std::array<std::string_view, 3> sources; // the unused ones empty
};
inline constexpr std::array<PolicyDirective, 6> policy_directives{{
    {"default-src", {"'self'"}},
    {"img-src", {"'self'", "data:", avatar_origin}},
    {"font-src", {"'self'"}},
    {"style-src", {"'self'"}},
    {"script-src", {"'self'"}},
    {"connect-src", {"'self'", "ipc:", ipc_origin}},
}};

namespace detail {
// Each directive is its name and its sources separated by single spaces; directives are
// separated by "; ", with none after the last.
// (The loops take references: g++ 12 refuses copies of the table's items in a constant
// expression.)
inline constexpr auto policy_text = assemble([](auto&& emit) {
    bool first = true;
    for (const PolicyDirective& directive : policy_directives) {
        if (!first)
            emit("; ");
        first = false;
        emit(directive.name);
        for (const std::string_view& source : directive.sources)
            if (!source.empty()) {
                emit(" ");
                emit(source);
            }
    }
});
} // namespace detail

inline constexpr std::string_view content_security_policy{detail::policy_text.data(),
                                                          detail::policy_text.size()};

struct Rgba {
    std::uint8_t r, g, b, a;
};

struct WindowConfig {
    std::string_view label;
    std::string_view url; // inside the application's own origin
    std::string_view title;
    double width, height; // logical points
    bool centered, resizable, maximizable, minimizable, closable, decorations, transparent, shadow,
        visible, focused, file_drops, zoom_shortcuts;
    Rgba background;
};

inline constexpr WindowConfig main_window{
    .label = "main",
    .url = "index.html",
    .title = product_name,
    .width = 1000.0,
    .height = 640.0,
    .centered = true,
    .resizable = false,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = false,
    .transparent = false,
    .shadow = true,
    .visible = true,
    .focused = true,
    .file_drops = true,
    .zoom_shortcuts = false,
    .background = {8, 11, 18, 255},
};

struct UpdaterConfig {
    std::string_view endpoint; // the feed under the service's base
    std::string_view pubkey;   // Base64 of the signer's two-line Ed25519 public-key text
    bool require_signed_version;
    std::string_view windows_install_mode;
};

inline constexpr std::string_view update_feed_path = "/v1/launcher/updates/latest.json";

namespace detail {
// The feed's URL under the API base with its trailing slashes removed, made at compile time.
inline constexpr std::string_view raw_api_base = LANTERN_API_BASE;
inline constexpr std::size_t api_base_length =
    raw_api_base.find_last_not_of('/') == std::string_view::npos
        ? 0
        : raw_api_base.find_last_not_of('/') + 1;
inline constexpr auto update_feed_url = assemble([](auto&& emit) {
    emit(raw_api_base.substr(0, api_base_length));
    emit(update_feed_path);
});
} // namespace detail

inline constexpr UpdaterConfig updater{
    .endpoint = {detail::update_feed_url.data(), detail::update_feed_url.size()},
    .pubkey = LANTERN_UPDATER_PUBKEY,
    .require_signed_version = true,
    .windows_install_mode = "quiet",
};

struct Version {
    unsigned major, minor, patch;
};

struct PackageInfo {
    std::string_view name;
    Version version;
    std::string_view authors;
    std::string_view description;
    std::string_view crate_name;
};

inline constexpr PackageInfo package{product_name, {0, 2, 13}, "", description, package_name};

// An installed launcher lives in a program folder of this name ("{prefix}/lib/quorvane-launcher")
// holding the marker file, whose first line is the application identifier. The self-updater
// replaces only such a folder: it swaps the whole folder, so anything else must never be one.
inline constexpr std::string_view program_folder = LANTERN_PROGRAM_FOLDER;
inline constexpr std::string_view program_marker = LANTERN_PROGRAM_MARKER;

// The page's sources, relative to the launcher's source folder (embedded at build time).
inline constexpr std::string_view frontend_dist = "../launcher-renderer/public";

// The window's and the tray's icon: 32 × 32 RGBA, rows top first (4,096 bytes).
inline constexpr int icon_size = 32;
std::span<const std::uint8_t, 4096> default_window_icon();

// `base` without its trailing slashes.
std::string trim_base(std::string_view base);
// The service's API base URL, every trailing "/" removed.
std::string api_base();
// The CA file to trust for the service instead of the system's store; none when the build sets
// none (the shipped default).
std::optional<std::filesystem::path> ca_file();

} // namespace quorvane_launcher::config
