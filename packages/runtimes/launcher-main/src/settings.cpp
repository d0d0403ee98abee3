#include "settings.hpp"

#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvane_launcher {

namespace fs = std::filesystem;
namespace json = qv_core::json;

std::string_view channel_name(Channel c) {
    switch (c) {
    case Channel::Stable: return "stable";
    case Channel::Beta: return "beta";
    case Channel::Local: return "local";
    }
    return "stable";
}

// The match is exact and case-sensitive: "Beta" is refused, and the message quotes the name it was
// given.
json::Result<Channel> parse_channel(std::string_view name) {
    if (name == "stable") return Channel::Stable;
    if (name == "beta") return Channel::Beta;
    if (name == "local") return Channel::Local;
    return std::unexpected(json::Error{fmt::format(
        "unknown channel {}, expected one of \"stable\", \"beta\", \"local\"", json::quote(name))});
}

json::Result<Settings> Settings::decode(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return json::read_record<Settings>(
        *v, "the settings object", {.min = 0, .max = 2}, [](json::Record& rec, Settings& s) {
            auto root = rec.with_default<std::optional<std::string>>("wowRoot", std::nullopt);
            if (root)
                s.wow_root = fs::path(*root);
            s.channel = rec.with_default<Channel>("channel", Channel::Stable);
        });
}

Settings Settings::load(const fs::path& data_dir) {
    std::ifstream in(data_dir / settings_file_name, std::ios::binary);
    if (!in) return Settings{};
    std::ostringstream text;
    text << in.rdbuf();
    // A read that breaks off midway must not be decoded as if it were the whole file.
    if (in.bad()) return Settings{};
    auto s = decode(text.str());
    return s ? *s : Settings{};
}

// With no folder and the Stable channel the text is {"wowRoot": null, "channel": "stable"}, spread
// over four lines and without a final newline.
std::expected<std::string, qv_core::IoError> Settings::encode() const {
    std::string out = "{\n  \"wowRoot\": ";
    if (wow_root) {
        const std::string& p = wow_root->native();
        // A path here is raw bytes that need not be UTF-8, but JSON text must be, so such a folder
        // is refused instead of being altered.
        if (!json::valid_utf8(p)) {
            return std::unexpected(qv_core::IoError::other(std::string(invalid_utf8_path_message)));
        }
        json::append_quoted(out, p);
    } else {
        out += "null";
    }
    out += ",\n  \"channel\": ";
    json::append_quoted(out, channel_name(channel));
    out += "\n}";
    return out;
}

std::expected<void, qv_core::IoError> Settings::save(const fs::path& data_dir) const {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) {
        return std::unexpected(qv_core::IoError::from_code(
            ec, fmt::format("could not create folder {}", data_dir.string())));
    }
    // Encoding comes before the write, so a path that cannot be encoded leaves the existing file
    // as it was.
    auto bytes = encode();
    if (!bytes) return std::unexpected(bytes.error());
    return qv_wow_paths::atomic_write_file(data_dir / settings_file_name, *bytes);
}

} // namespace quorvane_launcher
