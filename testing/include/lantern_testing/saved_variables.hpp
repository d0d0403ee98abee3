#pragma once
// The addon's saved variables as the game writes them (tab-indented `["key"] = value,` lines,
// positional slots with their `-- [n]` comments), built piece by piece for journal tests.
#include "lantern_testing/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lantern_testing::sv {

// The settings block that allows the automatic upload.
inline constexpr std::string_view sync_on = "\t[\"settings\"] = {\n"
                                            "\t\t[\"record.sync\"] = true,\n"
                                            "\t\t[\"record\"] = true,\n"
                                            "\t},\n";

// `["name"] = value,` at `depth` tabs.
inline std::string field(int depth, std::string_view name, std::string_view value) {
    return std::string(static_cast<std::size_t>(depth), '\t') + "[\"" + std::string(name) +
           "\"] = " + std::string(value) + ",\n";
}

// One slot of a ring: a table of `fields` (Lua text of each value), written positionally.
struct Slot {
    std::vector<std::pair<std::string, std::string>> fields;
};

// A ring with its counters (Lua text, or empty to leave the member out) and its slots written
// positionally from 1.
inline std::string ring(std::string_view name, std::string_view max, std::string_view n,
                        std::string_view head, const std::vector<Slot>& items) {
    std::string out = "\t\t\t\t\t[\"" + std::string(name) + "\"] = {\n";
    if (!max.empty())
        out += field(6, "max", max);
    if (!n.empty())
        out += field(6, "n", n);
    if (!head.empty())
        out += field(6, "head", head);
    out += "\t\t\t\t\t\t[\"items\"] = {\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "\t\t\t\t\t\t\t{\n";
        for (const auto& [k, v] : items[i].fields)
            out += field(8, k, v);
        out += "\t\t\t\t\t\t\t}, -- [" + std::to_string(i + 1) + "]\n";
    }
    out += "\t\t\t\t\t\t},\n\t\t\t\t\t},\n";
    return out;
}

// A "sessions" ring whose newest (and only) session began at `u`.
inline std::string played_at(std::int64_t u) {
    return ring("sessions", "10", "1", "1", {Slot{{{"u", std::to_string(u)}}}});
}

// One character entry of `chars`: `meta` with level and class (Lua text, empty to leave out),
// then the rings (each made by `ring`).
inline std::string character(std::string_view key, std::string_view level, std::string_view klass,
                             std::string_view rings) {
    std::string out = "\t\t\t[\"" + std::string(key) + "\"] = {\n";
    out += "\t\t\t\t[\"meta\"] = {\n";
    if (!level.empty())
        out += field(5, "level", level);
    if (!klass.empty())
        out += field(5, "class", klass);
    out += "\t\t\t\t},\n";
    out += "\t\t\t\t[\"rings\"] = {\n" + std::string(rings) + "\t\t\t\t},\n";
    out += "\t\t\t},\n";
    return out;
}

// The whole file: `ReruzadedDB` with the settings block and the characters, plus a second
// variable of the addon as the game writes it.
inline std::string file(std::string_view settings, std::string_view characters) {
    return "\nReruzadedDB = {\n" + std::string(settings) +
           "\t[\"journal\"] = {\n\t\t[\"chars\"] = {\n" + std::string(characters) +
           "\t\t},\n\t\t[\"version\"] = 3,\n\t},\n}\nReruzadedCharDB = nil\n";
}

inline std::filesystem::path path(const std::filesystem::path& root, std::string_view account) {
    return root / "WTF" / "Account" / std::string(account) / "SavedVariables" / "Reruzaded.lua";
}

inline void write(const std::filesystem::path& root, std::string_view account,
                  std::string_view text) {
    write_file(path(root, account), text);
}

} // namespace lantern_testing::sv
