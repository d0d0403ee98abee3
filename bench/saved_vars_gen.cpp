/*
 * Builds Lua saved-variables text of roughly a requested size by appending formatted lines to one
 * string. Both generators write a fixed head, then whole characters until the size is reached,
 * then the closing braces and a second global set to nil. Names and realms come from the
 * character's index, while the other varying values come from a generator that starts from the
 * same seed on each call, so a call does not depend on earlier ones. Adding, removing or moving a
 * draw changes the values drawn after it, and with them the bytes being timed.
 */
#include "saved_vars_gen.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace lantern_bench {
namespace {

// A 64-bit xorshift generator. The state must not be zero: shifts and xors of zero give zero, so
// the sequence would stick there.
struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Gives 0 to n - 1; n must not be zero, since it is the divisor.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Keeps the top 53 bits and divides by 2^53, so the result is at least 0, below 1 and exact in
    // a double.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// The sizes of this array and of kRealms are repeated below as the literals 12 and 72 (12 names x
// 6 realms); change them together or character keys may repeat.
constexpr std::array<std::string_view, 12> kNames = {"Aldric",  "Brynja",  "Céleste",   "Dorotheä",
                                                     "Eirik",   "Fjóla",   "Gwendolyn", "Hågen",
                                                     "Ilsabet", "Jörmund", "Kestrel",   "Liorë"};
constexpr std::array<std::string_view, 6> kRealms = {"Mossbury", "Thornwick", "Ashfall",
                                                     "Grauwald", "Żelazny",   "Silvermere"};
constexpr std::array<std::string_view, 9> kClasses = {
    "WARRIOR", "PALADIN", "HUNTER", "ROGUE", "PRIEST", "SHAMAN", "MAGE", "WARLOCK", "DRUID"};
constexpr std::array<std::string_view, 10> kZones = {
    "Elwynn Forest", "Westfall",       "Duskwood",     "Stranglethorn Vale",
    "Tanaris",       "Un'Goro Crater", "Winterspring", "Eastern Plaguelands",
    "Feralas",       "Silithus"};
constexpr std::array<std::string_view, 6> kKinds = {"loot",  "kill",  "quest",
                                                    "death", "level", "chat"};
// Pasted between double quotes with no escaping, so each text must already hold its Lua escapes.
// The C++ literal \\\" puts \" in the file, and C:\\\\Games puts C:\\Games there, which Lua reads
// as C:\Games.
constexpr std::array<std::string_view, 10> kTexts = {
    "Looted [Linen Cloth] x2",
    "Killed \\\"Hogger\\\" near the river",
    "Quest complete: The Collector\\'s Pack",
    "Said: \\\"meet me at the inn\\\"\\nthen left",
    "Path C:\\\\Games\\\\Forever",
    "Received 3 gold 12 silver — nice",
    "Trade with Jörmund: “Runecloth” ×20",
    "Заметка: встреча у таверны",
    "任务完成：收集者的背包",
    "Found a tattered map (50%)",
};

// Takes the generator by reference so that its state moves on; with a copy, later events would
// draw the same values again. The number n goes only into the trailing comment, as the entry's
// index comes from its position.
void event(std::string& out, Rng& rng, std::uint64_t t, int n) {
    out += "\t\t\t\t{\n";
    out += fmt::format("\t\t\t\t\t[\"t\"] = {},\n", t);
    out += fmt::format("\t\t\t\t\t[\"kind\"] = \"{}\",\n", kKinds[rng.below(kKinds.size())]);
    out += fmt::format("\t\t\t\t\t[\"zone\"] = \"{}\",\n", kZones[rng.below(kZones.size())]);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14g", rng.unit());
    out += fmt::format("\t\t\t\t\t[\"x\"] = {},\n", buf);
    std::snprintf(buf, sizeof buf, "%.14g", rng.unit());
    out += fmt::format("\t\t\t\t\t[\"y\"] = {},\n", buf);
    out += fmt::format("\t\t\t\t\t[\"text\"] = \"{}\",\n", kTexts[rng.below(kTexts.size())]);
    // About one event in three gets an item, with an id from 1000 to 30999 and a count from 1 to
    // 20, so events differ in their number of fields.
    if (rng.below(3) == 0) {
        out += fmt::format("\t\t\t\t\t[\"item\"] = {},\n", 1000 + rng.below(30000));
        out += fmt::format("\t\t\t\t\t[\"count\"] = {},\n", 1 + rng.below(20));
    }
    // About one event in five holds a nested table of four positional numbers, the only array of
    // plain values here.
    if (rng.below(5) == 0) {
        out += "\t\t\t\t\t[\"path\"] = {\n";
        for (int i = 1; i <= 4; ++i) {
            std::snprintf(buf, sizeof buf, "%.14g", rng.unit() * 100.0);
            out += fmt::format("\t\t\t\t\t\t{}, -- [{}]\n", buf, i);
        }
        out += "\t\t\t\t\t},\n";
    }
    out += fmt::format("\t\t\t\t\t[\"ok\"] = {},\n", rng.below(2) ? "true" : "false");
    out += fmt::format("\t\t\t\t}}, -- [{}]\n", n);
}

} // namespace

std::string saved_vars(std::size_t bytes) {
    Rng rng;
    std::string out;
    // The loop can overshoot by one character of at most 1,199 events, which fits in the extra 1
    // MiB, so the string need not be reallocated while it grows.
    out.reserve(bytes + (1u << 20));
    out += "\nReruzadedDB = {\n";
    out += "\t[\"global\"] = {\n\t\t[\"version\"] = \"2.13.0\",\n\t\t[\"lastSync\"] = 1767012345,\n"
           "\t\t[\"sound\"] = true,\n\t},\n";
    out += "\t[\"journals\"] = {\n";
    std::uint64_t t = 1767000000;
    // The size is checked only between characters, so no table is cut off. A size smaller than the
    // head writes no characters and leaves the journals table empty.
    for (int c = 0; out.size() < bytes; ++c) {
        const auto name = kNames[static_cast<std::size_t>(c) % kNames.size()];
        const auto realm = kRealms[static_cast<std::size_t>(c / 12) % kRealms.size()];
        // Name, realm and number together keep keys unique: index 0 gives Aldric0-Mossbury, 12
        // gives Aldric0-Thornwick, and 72 gives Aldric1-Mossbury.
        out += fmt::format("\t\t[\"{}{}-{}\"] = {{\n", name, c / 72, realm);
        out += fmt::format("\t\t\t[\"character\"] = \"{}\",\n", name);
        out += fmt::format("\t\t\t[\"realm\"] = \"{}\",\n", realm);
        out += fmt::format("\t\t\t[\"class\"] = \"{}\",\n", kClasses[rng.below(kClasses.size())]);
        out += fmt::format("\t\t\t[\"level\"] = {},\n", 1 + rng.below(60));
        out += fmt::format("\t\t\t[\"counts\"] = {{\n\t\t\t\t[\"kills\"] = {},\n"
                           "\t\t\t\t[\"deaths\"] = {},\n\t\t\t\t[\"quests\"] = {},\n\t\t\t}},\n",
                           rng.below(100000), rng.below(300), rng.below(900));
        const int events = 600 + static_cast<int>(rng.below(600));
        out += fmt::format("\t\t\t[\"head\"] = {},\n", rng.below(static_cast<std::size_t>(events)));
        out += "\t\t\t[\"events\"] = {\n";
        for (int e = 1; e <= events; ++e) {
            // Adds 1 to 90 and is not reset between characters, so times rise strictly through the
            // whole file.
            t += 1 + rng.below(90);
            event(out, rng, t, e);
        }
        out += "\t\t\t},\n\t\t},\n";
    }
    out += "\t},\n}\nReruzadedCharDB = nil\n";
    return out;
}

// Each character makes 291 tables: its own, meta and rings, then for each of the nine rings the
// ring, its items and 30 slots (3 + 9 x 32).
std::string journal_vars(std::size_t bytes) {
    constexpr std::array<std::string_view, 9> rings = {
        "quests", "levels", "xp", "deaths", "fights", "loots", "flights", "steps", "sessions"};
    Rng rng;
    std::string out;
    out.reserve(bytes + (1u << 20));
    out += "\nReruzadedDB = {\n\t[\"settings\"] = {\n\t\t[\"record.sync\"] = true,\n\t},\n"
           "\t[\"journal\"] = {\n\t\t[\"chars\"] = {\n";
    std::uint64_t t = 1767000000;
    for (int c = 0; out.size() < bytes; ++c) {
        const auto name = kNames[static_cast<std::size_t>(c) % kNames.size()];
        const auto realm = kRealms[static_cast<std::size_t>(c / 12) % kRealms.size()];
        out +=
            fmt::format("\t\t\t[\"{}{}-{}\"] = {{\n\t\t\t\t[\"meta\"] = {{\n", name, c / 72, realm);
        out += fmt::format("\t\t\t\t\t[\"level\"] = {},\n\t\t\t\t\t[\"class\"] = \"{}\",\n",
                           1 + rng.below(60), kClasses[rng.below(kClasses.size())]);
        out += "\t\t\t\t},\n\t\t\t\t[\"rings\"] = {\n";
        for (const auto ring : rings) {
            // The 30 of max and n, the range of head and the loop bound below must change together
            // for the ring to stay full.
            out += fmt::format("\t\t\t\t\t[\"{}\"] = {{\n\t\t\t\t\t\t[\"max\"] = 30,\n"
                               "\t\t\t\t\t\t[\"n\"] = 30,\n\t\t\t\t\t\t[\"head\"] = {},\n"
                               "\t\t\t\t\t\t[\"items\"] = {{\n",
                               ring, 1 + rng.below(30));
            for (int i = 1; i <= 30; ++i) {
                t += 1 + rng.below(90);
                out += fmt::format("\t\t\t\t\t\t\t{{\n\t\t\t\t\t\t\t\t[\"u\"] = {},\n", t);
                out += fmt::format("\t\t\t\t\t\t\t\t[\"q\"] = {},\n", rng.below(90000));
                // About one slot in three carries a string; the others hold just two numbers,
                // which keeps the tables small.
                if (rng.below(3) == 0)
                    out += fmt::format("\t\t\t\t\t\t\t\t[\"zone\"] = \"{}\",\n",
                                       kZones[rng.below(kZones.size())]);
                out += fmt::format("\t\t\t\t\t\t\t}}, -- [{}]\n", i);
            }
            out += "\t\t\t\t\t\t},\n\t\t\t\t\t},\n";
        }
        out += "\t\t\t\t},\n\t\t\t},\n";
    }
    out += "\t\t},\n\t},\n}\nReruzadedCharDB = nil\n";
    return out;
}

} // namespace lantern_bench
