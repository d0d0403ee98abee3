#pragma once
// Decimal text to double, the way saved-variables files have always been read by the game's
// tooling: the text becomes at most 50 significant digits and a power of ten, and those become
// a double through 64-bit arithmetic with fixed power-of-ten tables. The result is not always
// the nearest double (it can be one unit in the last place away), and it must stay bit for bit
// what it is, so this is not strtod and does not depend on the locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv_core::numbers {

// The value 0.d1 d2 d3 ... x 10^scale, negated when `negative`.
struct Decomposed {
    std::string digits; // ASCII digits, at most 50, no leading or trailing '0'; empty for zero
    std::int32_t scale = 0;
    bool negative = false;

    friend bool operator==(const Decomposed&, const Decomposed&) = default;
};

inline constexpr std::size_t kMaxDigits = 50;

// Optional whitespace, sign, digits with at most one point, optional exponent, whitespace.
std::optional<Decomposed> decompose(std::string_view text);

// `digits` is empty or starts with a nonzero digit. Never NaN.
double number_to_double(std::string_view digits, std::int32_t scale, bool negative);

// decompose + number_to_double, refusing infinite results; failing that, the words "infinity",
// "nan" (any case) and U+221E, with an optional sign.
std::optional<double> try_parse(std::string_view text);

} // namespace qv_core::numbers
