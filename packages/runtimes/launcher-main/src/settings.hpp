#pragma once
// The user's two remembered choices: the game folder and the release channel.
#include "qv_core/io_error.hpp"
#include "qv_core/json.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane_launcher {

enum class Channel { Stable, Beta, Local };

std::string_view channel_name(Channel c);
// "stable", "beta" or "local"; anything else is refused with a reason naming the three.
qv_core::json::Result<Channel> parse_channel(std::string_view name);

struct Settings {
    std::optional<std::filesystem::path> wow_root; // "wowRoot"
    Channel channel = Channel::Stable;              // "channel"

    // Reads "settings.json" in `data_dir`; any failure gives the defaults as a whole.
    static Settings load(const std::filesystem::path& data_dir);
    // Creates `data_dir` and writes "settings.json" atomically, two-space indented.
    std::expected<void, qv_core::IoError> save(const std::filesystem::path& data_dir) const;

    // The exact bytes `save` writes, or the writer's error for a folder path that is not UTF-8.
    std::expected<std::string, qv_core::IoError> encode() const;
    // Decodes the file's text (object or two-element array form).
    static qv_core::json::Result<Settings> decode(std::string_view text);

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view invalid_utf8_path_message = "path contains invalid UTF-8 characters";

} // namespace quorvane_launcher

template <> struct qv_core::json::Read<quorvane_launcher::Channel> {
    static Result<quorvane_launcher::Channel> from(const Value& v) {
        if (v.kind != Kind::String) return std::unexpected(type_error(v, "a channel name"));
        return quorvane_launcher::parse_channel(v.text);
    }
};
