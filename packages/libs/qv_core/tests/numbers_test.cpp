/*
 * Checks the conversion of decimal text to double, mostly bit for bit. try_parse goes from text to
 * number in one call; decompose splits text into significant digits, a scale and a sign, and
 * number_to_double turns those into a double, so the two routes can be compared with each other.
 * Some expected results are deliberately not the nearest double, so a correctly rounding
 * conversion would fail here. The random tests use fixed seeds and therefore repeat the same
 * inputs. A last test covers the whitespace rule of the TSV code.
 */
#include "qv_core/numbers.hpp"
#include "qv_core/tsv.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

using namespace qv_core::numbers;

namespace {

// Comparing bits separates 0.0 from -0.0, which == treats as equal, and shows a difference of a
// single unit in the last place.
std::uint64_t bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}
constexpr double kInf = std::numeric_limits<double>::infinity();

// `want` is a bit pattern, not a number: 0 means +0.0 and 1 means the smallest subnormal, about
// 4.94e-324.
struct Case {
    const char* text;
    std::uint64_t want;
};

} // namespace

TEST(NumbersTryParse, ExactBits) {
    const Case cases[] = {
        // One unit above the nearest double: the power tables are not correctly rounded.
        {"9.7e-18", 0x3C665DDE8E688BA7},
        {"97e-19", 0x3C665DDE8E688BA7},
        {"1e-252", 0x0b9d53844ee47dd2},
        // Products with the 10^144 entry of the large table, whose last bit these depend on.
        {"757579804579120943e151", 0x63000f20363ff4d9},
        {"830705622097979214e159", 0x64aa3d6031f961df},
        {"2.53669796054584104e169", 0x631ae2e51eeda789},
        // Digits after the 18th are dropped, not rounded.
        {"9007199254740993.0000000001", bits(9007199254740992.0)},
        // The subnormal boundary.
        {"2.4703282292062327e-324", 1},
        {"2.470328229206232e-324", 0},
        {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFF},
        {"2.2250738585072014e-308", 0x0010000000000000},
        {"1e-400", 0},
        {"-1e-400", 0}, // the underflowed zero has no sign
        {"1e23", 0x44b52d02c7e14af6},
        {"1e308", 0x7fe1ccf385ebc8a0},
        {"1.7976931348623157e308", bits(std::numeric_limits<double>::max())},
        {"-0", 0},     // the sign of a zero is the Lua reader's to apply
        {"-0.000", 0}, // zero digits: +0.0 whatever the sign
        {"0.1", bits(0.1)},
        {"2.675", bits(2.675)},
        {"1e0", bits(1.0)},
        {"  -12.50e1 ", bits(-125.0)},
        {"18446744073709551616", bits(18446744073709551616.0)},
        {"123456789012345678", bits(123456789012345678.0)},
    };
    for (const auto& c : cases) {
        const auto x = try_parse(c.text);
        ASSERT_TRUE(x) << c.text;
        EXPECT_EQ(bits(*x), c.want) << c.text << " gave " << std::hex << bits(*x);
    }
}

// The result must be exactly one double above the one strtod returns. Replacing the conversion
// with a correctly rounding one, such as std::from_chars, would change values read from files and
// fail here.
TEST(NumbersTryParse, DiffersFromStrtodWhereTheTablesSaySo) {
    // A realistic input on which correctly rounding readers disagree.
    const auto x = try_parse("19604.84483");
    ASSERT_TRUE(x);
    const double nearest = std::strtod("19604.84483", nullptr);
    EXPECT_NE(bits(*x), bits(nearest));
    EXPECT_EQ(std::nextafter(nearest, kInf), *x);
}

// Digits that overflow are refused, although infinity written as a word or sign is accepted.
// 1.7976931348623159e308 lies just above the largest double and gives no value, and partial or
// extended words such as "infinit" and "nan1" fail as well.
TEST(NumbersTryParse, InfiniteResultsAndWords) {
    for (const char* text : {"1.7976931348623159e308", "1e309", "1e1000", "inf", "", " ", "+",
                             "infinit", "nan1", "- 5"})
        EXPECT_FALSE(try_parse(text)) << text;

    // Words match in any of these letter cases, with a sign and surrounding blanks allowed. The
    // bytes E2 88 9E are the infinity sign in UTF-8.
    const struct {
        const char* text;
        double want;
    } words[] = {
        {" -Infinity ", -kInf},   {"INFINITY", kInf},     {"+infinity", kInf},
        {"-\xE2\x88\x9E", -kInf}, {"\xE2\x88\x9E", kInf},
    };
    for (const auto& w : words) {
        const auto x = try_parse(w.text);
        ASSERT_TRUE(x) << w.text;
        EXPECT_EQ(*x, w.want) << w.text;
    }
    // NaN never equals itself, so isnan is the test; the sign of the result is left open.
    for (const char* text : {"NAN", "-nan", " nan\t"}) {
        const auto x = try_parse(text);
        ASSERT_TRUE(x) << text;
        EXPECT_TRUE(std::isnan(*x)) << text;
    }
}

// The value is 0.DIGITS times ten to the scale, with leading and trailing zeros stripped. "
// -12.50e1 " gives digits 125 and scale 3, two places before the point plus exponent 1, hence
// -125. A zero has no digits and scale 0 but keeps its sign. Large exponents are capped: 1e1000
// gives 1 + 1000, while 1e1001 gives 1 + 9999.
TEST(NumbersDecompose, DigitsScaleAndSign) {
    const struct {
        const char* text;
        Decomposed want;
    } cases[] = {
        {" -12.50e1 ", {"125", 3, true}},
        {"0.000", {"", 0, false}},
        {"-0.0", {"", 0, true}},
        {"1.", {"1", 1, false}},
        {".5", {"5", 0, false}},
        {"007", {"7", 1, false}},
        {"0.0012", {"12", -2, false}},
        {"1200", {"12", 4, false}},
        {"1e1000", {"1", 1001, false}},
        {"1e1001", {"1", 10000, false}},
        {"1e-99999999", {"1", 1 - 9999, false}},
        {"5E+3", {"5", 4, false}},
    };
    for (const auto& c : cases) {
        const auto d = decompose(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(*d, c.want) << c.text << ": " << d->digits << " " << d->scale;
    }
    // A number needs at least one digit, an exponent needs its own, and blanks may not stand
    // inside. The last entry starts with a no-break space, which is not skipped as white space;
    // its literal is split because "\xA01" would be read as one longer escape.
    for (const char* text :
         {"", " ", ".", "e5", "5e", "5e+", "1 2", "- 5", "1.2.3", "1e5.5", "0x10", "+-1", "1e 5",
          "\xC2\xA0"
          "1"})
        EXPECT_FALSE(decompose(text)) << text;
}

// The 51st digit is dropped from the text but still counted in the scale, so the magnitude stays
// right: 0.1234... times 10^51.
TEST(NumbersDecompose, KeepsFiftyDigitsButCountsAll) {
    const std::string digits51 = "123456789012345678901234567890123456789012345678912";
    const auto d = decompose(digits51);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->digits, digits51.substr(0, 50));
    EXPECT_EQ(d->scale, 51);
}

// Without digits, scale and sign are ignored and the result is +0.0. Overflow returns a signed
// infinity here, so the refusal seen in try_parse is not made at this level. Underflow loses the
// sign, and "5" with scale 1 is 0.5 times 10.
TEST(NumbersToDouble, ZeroDigitsAreUnsignedZero) {
    EXPECT_EQ(bits(number_to_double("", 0, true)), 0u);
    EXPECT_EQ(bits(number_to_double("", 7, false)), 0u);
    EXPECT_EQ(number_to_double("1", 400, true), -kInf);
    EXPECT_EQ(bits(number_to_double("1", -400, true)), 0u);
    EXPECT_EQ(bits(number_to_double("5", 1, true)), bits(-5.0));
}

TEST(NumbersTryParse, ShortDecimalsBelowAThousandAreNearest) {
    // Every number below 1000 with at most three decimals, in each of the forms files use.
    char buf[32];
    // A million texts go through, so ASSERT is used to stop at the first mismatch instead of
    // reporting each one.
    for (int whole = 0; whole < 1000; ++whole) {
        for (int frac = 0; frac < 1000; ++frac) {
            std::snprintf(buf, sizeof buf, "%d.%03d", whole, frac);
            const auto x = try_parse(buf);
            ASSERT_TRUE(x) << buf;
            ASSERT_EQ(bits(*x), bits(std::strtod(buf, nullptr))) << buf;
        }
    }
}

TEST(NumbersTryParse, IntegersUpToFifteenDigitsAreExact) {
    std::mt19937_64 rng(7);
    char buf[32];
    for (int i = 0; i < 200000; ++i) {
        // The remainder has at most 15 digits, and the shift by 0 to 49 bits spreads the values
        // over shorter lengths too. All stay below 2^53, so the cast to double is exact and == is
        // a fair comparison.
        const std::uint64_t v = (rng() % 1000000000000000ULL) >> (rng() % 50);
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
        const auto x = try_parse(buf);
        ASSERT_TRUE(x) << buf;
        ASSERT_EQ(*x, static_cast<double>(v)) << buf;
        // The general path agrees with the shortcut that try_parse takes for these.
        const auto d = decompose(buf);
        ASSERT_TRUE(d);
        ASSERT_EQ(number_to_double(d->digits, d->scale, d->negative), static_cast<double>(v))
            << buf;
    }
}

TEST(NumbersTryParse, ShortcutForPlainTokensAgreesWithTheGeneralPath) {
    // try_parse takes plain digit-and-point tokens of up to 18 significant digits straight to
    // the conversion; it must give the bits of decompose + number_to_double.
    std::mt19937_64 rng(11);
    // The %g formats can print an exponent and %.20f can exceed 18 significant digits, so the mix
    // also produces tokens outside the shortcut, which must agree just the same.
    const char* formats[] = {"%.14g", "%.17g", "%.3f", "%.0f", "%.20f", "%.1f"};
    char buf[64];
    int checked = 0;
    for (int i = 0; i < 300000; ++i) {
        const double mag = std::ldexp(1.0, static_cast<int>(rng() % 80) - 40);
        // Keeping 53 random bits and dividing by 2^53 gives a fraction in [0, 1), then scaled by a
        // power of two from 2^-40 to 2^39. Even %.20f needs only about 33 characters, well within
        // the buffer.
        const double x = static_cast<double>(rng() >> 11) / 9007199254740992.0 * mag;
        std::snprintf(buf, sizeof buf, formats[rng() % std::size(formats)], x);
        const auto general = decompose(buf);
        ASSERT_TRUE(general) << buf;
        // The reference is the general path, not strtod, because both routes share results that
        // may differ from the nearest double.
        const double want = number_to_double(general->digits, general->scale, general->negative);
        const auto got = try_parse(buf);
        ASSERT_TRUE(got) << buf;
        ASSERT_EQ(bits(*got), bits(want)) << buf;
        ++checked;
    }
    // Edge tokens: zeros in several spellings, padding zeros on both sides, a missing whole part,
    // and 18 against 19 significant digits, the two sides of the shortcut's limit.
    for (const char* text :
         {"0", "000", "0.0", "10", "1000000000000000000000", "123456789012345678",
          "1234567890123456789", "0.000000000000000000000000001", "99999999999999999999.5",
          "00012.3400", ".0"}) {
        const auto general = decompose(text);
        ASSERT_TRUE(general) << text;
        EXPECT_EQ(bits(*try_parse(text)),
                  bits(number_to_double(general->digits, general->scale, general->negative)))
            << text;
    }
    EXPECT_EQ(checked, 300000);
}

TEST(Tsv, IsWhite) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' '})
        EXPECT_TRUE(qv_core::tsv::is_white(c));
    // U+0008 and U+000E sit directly outside the accepted run from tab to carriage return. The
    // no-break space and U+2003 are not white here, although Unicode classes them as spaces.
    for (char32_t c : {U'\0', U'\x08', U'\x0E', U'\xA0', U'\x2003', U'a'})
        EXPECT_FALSE(qv_core::tsv::is_white(c));
}
