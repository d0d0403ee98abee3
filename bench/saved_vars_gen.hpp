#pragma once
// A synthetic saved-variables file shaped like the ones the game writes for the addon: tab
// indented `["key"] = value,` lines, positional items with `-- [n]` comments, many characters
// each with a ring buffer of events, timestamps, %.14g floats, and strings with escapes and
// UTF-8. Deterministic for a given size.
#include <cstddef>
#include <string>

namespace lantern_bench {

// At least `bytes` long (it stops after the character that crosses the size).
std::string saved_vars(std::size_t bytes);

// The addon's journal as a long-played account leaves it: many characters, each with its meta
// and nine full rings of small slot tables (a time, a few numbers, now and then a short text).
// Many small tables and strings; at least `bytes` long.
std::string journal_vars(std::size_t bytes);

} // namespace lantern_bench
