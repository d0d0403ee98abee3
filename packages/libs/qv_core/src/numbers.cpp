/*
 * Converts decimal text to doubles with 64-bit integer arithmetic and tables of powers of ten,
 * reproducing one fixed bit result rather than the nearest double. try_parse first offers the text
 * to a fast path for plain unsigned tokens, then to the general digit splitter, and last compares
 * it with the words for infinity and NaN. Both numeric paths end in scaled_to_double and must hand
 * it the same integer and exponent for the same value, because each scaling step truncates.
 */
#include "qv_core/numbers.hpp"

#include "qv_core/tsv.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace qv_core::numbers {
namespace {

// 10^1 .. 10^15 (exact), then 10^-1 .. 10^-15; the binary exponent of 10^n is the bit length of
// 10^n, and that of 10^-n is one minus it. These are the historical table values, not the
// correctly rounded mantissas: results depend on every bit of them.
constexpr std::uint64_t kSmallMant[30] = {
    0xa000000000000000, 0xc800000000000000, 0xfa00000000000000, 0x9c40000000000000,
    0xc350000000000000, 0xf424000000000000, 0x9896800000000000, 0xbebc200000000000,
    0xee6b280000000000, 0x9502f90000000000, 0xba43b74000000000, 0xe8d4a51000000000,
    0x9184e72a00000000, 0xb5e620f480000000, 0xe35fa931a0000000,

    0xcccccccccccccccd, 0xa3d70a3d70a3d70b, 0x83126e978d4fdf3c, 0xd1b71758e219652e,
    0xa7c5ac471b478425, 0x8637bd05af6c69b7, 0xd6bf94d5e57a42be, 0xabcc77118461ceff,
    0x89705f4136b4a599, 0xdbe6fecebdedd5c2, 0xafebff0bcb24ab02, 0x8cbccc096f5088cf,
    0xe12e13424bb40e18, 0xb424dc35095cd813, 0x901d7cf73ab0acdc,
};
// A table mantissa is read as a fraction of 2^64: 10 is 0.625 * 2^4, and 10^-1 is 0.8 * 2^-3,
// where -3 is 1 - 4.
constexpr std::int32_t kSmallExp[15] = {4, 7, 10, 14, 17, 20, 24, 27, 30, 34, 37, 40, 44, 47, 50};

// 10^16, 10^32, ..., 10^336, then 10^-16 ... 10^-336.
constexpr std::uint64_t kLargeMant[42] = {
    0x8e1bc9bf04000000, 0x9dc5ada82b70b59e, 0xaf298d050e4395d6, 0xc2781f49ffcfa6d4,
    0xd7e77a8f87daf7fa, 0xefb3ab16c59b14a0, 0x850fadc09923329c, 0x93ba47c980e98cde,
    0xa402b9c5a8d3a6e6, 0xb616a12b7fe617a8, 0xca28a291859bbf90, 0xe070f78d39275566,
    0xf92e0c3537826140, 0x8a5296ffe33cc92c, 0x9991a6f3d6bf1762, 0xaa7eebfb9df9de8a,
    0xbd49d14aa79dbc7e, 0xd226fc195c6a2f88, 0xe950df20247c83f8, 0x81842f29f2cce373,
    0x8fcac257558ee4e2,

    0xe69594bec44de160, 0xcfb11ead453994c3, 0xbb127c53b17ec165, 0xa87fea27a539e9b3,
    0x97c560ba6b0919b5, 0x88b402f7fd7553ab, 0xf64335bcf065d3a0, 0xddd0467c64bce4c4,
    0xc7caba6e7c5382ed, 0xb3f4e093db73a0b7, 0xa21727db38cb0053, 0x91ff83775423cc29,
    0x8380dea93da4bc82, 0xece53cec4a314f00, 0xd5605fcdcf32e217, 0xc0314325637a1978,
    0xad1c8eab5ee43ba2, 0x9becce62836ac5b0, 0x8c71dcd9ba0b495c, 0xfd00b89747823938,
    0xe3e27a444d8d991a,
};
constexpr std::int32_t kLargeExp[21] = {54,  107, 160, 213, 266, 319, 373, 426,  479,  532, 585,
                                        638, 691, 745, 798, 851, 904, 957, 1010, 1064, 1117};

constexpr std::uint64_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};

// The high 64 bits of x * y, less the low-half product and the carries out of the dropped part.
constexpr std::uint64_t mul_truncated(std::uint64_t x, std::uint64_t y) {
    // Halves of 32 bits keep each partial product within 64 bits. The result can fall slightly
    // short of the true high word; an exact product here would change the last bits of some
    // results.
    const std::uint64_t xh = x >> 32, xl = x & 0xffffffffu;
    const std::uint64_t yh = y >> 32, yl = y & 0xffffffffu;
    return xh * yh + ((xh * yl) >> 32) + ((xl * yh) >> 32);
}

// Both factors must have their top bit set. The product then has at most one leading zero, so a
// single shift restores the form. For 1 times 10, 0x8000000000000000 with e 1 becomes
// 0x5000000000000000 with e 5, then 0xa000000000000000 with e 4.
void scale_by(std::uint64_t& v, std::int32_t& e, std::uint64_t mant, std::int32_t exp) {
    e += exp;
    v = mul_truncated(v, mant);
    if ((v >> 63) == 0) {
        v <<= 1;
        e -= 1;
    }
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_space(char c) {
    return tsv::is_white(static_cast<unsigned char>(c));
}

// Stands for 0.d1d2d3... * 10^scale, so 12.5 is the digits 125 with scale 2. No digits means zero,
// and buf is not terminated.
struct Digits {
    char buf[kMaxDigits];
    std::size_t len = 0;
    std::int32_t scale = 0;
    bool negative = false;
};

// The whole text must match: optional white space, sign, digits with at most one point, exponent,
// white space. Digits are appended to out, so it must be fresh, and after a failure it may be
// partly filled.
bool decompose_into(std::string_view s, Digits& out) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n && is_space(s[i]))
        ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        out.negative = s[i] == '-';
        ++i;
    }
    if (i == n)
        return false;

    bool point = false, significant = false, any = false;
    std::int64_t scale = 0;
    for (; i < n; ++i) {
        const char c = s[i];
        if (is_digit(c)) {
            any = true;
            // Leading zeros are not stored, but those after the point lower the scale: 0.0012
            // gives the digits 12 with scale -2.
            if (c == '0' && !significant) {
                if (point)
                    --scale;
                continue;
            }
            significant = true;
            // Digits past the buffer are dropped, yet those before the point still raise the
            // scale, so the magnitude stays right.
            if (out.len < kMaxDigits)
                out.buf[out.len++] = c;
            if (!point)
                ++scale;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Rejects a lone point or sign, while "5." and ".5" pass.
    if (!any)
        return false;

    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        // An exponent mark without digits, as in "1e" or "1e+", makes the whole text invalid.
        if (i == n || !is_digit(s[i]))
            return false;
        std::int64_t exp = 0;
        while (i < n && is_digit(s[i])) {
            exp = exp * 10 + (s[i] - '0');
            ++i;
            // Stops the sum before a long run of digits could overflow it. For texts of ordinary
            // length, 9999 already lies far beyond the range of a double.
            if (exp > 1000) {
                exp = 9999;
                while (i < n && is_digit(s[i]))
                    ++i;
                break;
            }
        }
        scale += exp_negative ? -exp : exp;
    }
    while (i < n && is_space(s[i]))
        ++i;
    if (i != n)
        return false;

    // Makes equal values look alike: 1200 becomes the digits 12 with scale 4, the same as 12e2.
    while (out.len > 0 && out.buf[out.len - 1] == '0')
        --out.len;
    // Without this, 0.000 would keep a scale of -3.
    if (out.len == 0)
        scale = 0;
    // Only inputs of gigabytes could leave the 32-bit range.
    out.scale = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        scale, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return true;
}

// The second argument must already be lower case; only the first is folded.
bool equals_ascii_nocase(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

} // namespace

namespace {
double scaled_to_double(std::uint64_t v, std::int64_t e10, bool negative);
} // namespace

std::optional<Decomposed> decompose(std::string_view text) {
    Digits d;
    if (!decompose_into(text, d))
        return std::nullopt;
    return Decomposed{std::string(d.buf, d.len), d.scale, d.negative};
}

// Uses at most the first 18 digits, which always fit 64 bits, and ignores the rest without
// rounding. The first digit must not be zero.
double number_to_double(std::string_view digits, std::int32_t scale, bool negative) {
    // Zero comes out as positive whatever the sign flag says.
    if (digits.empty())
        return 0.0;

    const std::size_t first = std::min<std::size_t>(9, digits.size());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < first; ++i)
        v = v * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    std::size_t used = first;
    if (digits.size() > 9) {
        const std::size_t k = std::min<std::size_t>(9, digits.size() - 9);
        std::uint64_t w = 0;
        for (std::size_t i = 9; i < 9 + k; ++i)
            w = w * 10 + static_cast<std::uint64_t>(digits[i] - '0');
        v = v * kPow10[k] + w;
        used += k;
    }

    // Moves the point behind the digits used: 125 with scale 2 becomes 125 * 10^-1. The
    // subtraction is done in 64 bits because scale may be near its 32-bit limit.
    return scaled_to_double(v, static_cast<std::int64_t>(scale) - static_cast<std::int64_t>(used),
                            negative);
}

namespace {

// v x 10^e10 for v > 0: steps 4 to 10 of number_to_double.
double scaled_to_double(std::uint64_t v, std::int64_t e10, bool negative) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // With v between 1 and 10^18, exponents beyond these limits surely overflow or vanish. The
    // limits also keep the table index in range, as 351 is 21 * 16 + 15 and the large tables hold
    // 21 powers each way.
    if (e10 > 351)
        return negative ? -kInf : kInf;
    if (e10 < -351)
        return 0.0;

    // From here on the value is v / 2^64 * 2^e with the top bit of v set. For 125 the shift is 57
    // and e is 7.
    const int shift = std::countl_zero(v); // v > 0: the first digit is nonzero
    v <<= shift;
    std::int32_t e = 64 - shift;

    // Splits the power into two table steps: 10^22 is 10^6 and then 10^16. The order matters,
    // since each product is truncated.
    const std::uint64_t a = static_cast<std::uint64_t>(e10 < 0 ? -e10 : e10);
    if (const std::uint64_t low = a % 16; low != 0) {
        const std::int32_t bits = kSmallExp[low - 1];
        if (e10 > 0)
            scale_by(v, e, kSmallMant[low - 1], bits);
        else
            scale_by(v, e, kSmallMant[15 + low - 1], 1 - bits);
    }
    if (const std::uint64_t high = a / 16; high != 0) {
        const std::int32_t bits = kLargeExp[high - 1];
        if (e10 > 0)
            scale_by(v, e, kLargeMant[high - 1], bits);
        else
            scale_by(v, e, kLargeMant[21 + high - 1], 1 - bits);
    }

    // The low 11 bits will be dropped, and bit 10 is worth half a unit of what remains. The
    // addition carries into the kept bits if anything lies below bit 10 or the lowest kept bit is
    // odd, so exact ties go to even.
    if (v & (1u << 10)) {
        const std::uint64_t sum = v + 0x3ff + ((v >> 11) & 1);
        // The sum wrapped past 2^64, so the mantissa is halved, its top bit restored and the
        // exponent raised.
        if (sum < v) {
            v = (sum >> 1) | (std::uint64_t{1} << 63);
            e += 1;
        } else {
            v = sum;
        }
    }

    // The mantissa is a fraction from one half up, one binary place below the usual 1.x form, so
    // the bias is 1022. The number 1 has e 1 and gets b 1023.
    const std::int32_t b = e + 1022;
    std::uint64_t bits;
    if (b >= 2047) {
        bits = 0x7ff0000000000000;
    } else if (b >= 1) {
        // The mask drops the leading one, which the format implies.
        bits = (static_cast<std::uint64_t>(b) << 52) | ((v >> 11) & 0x000fffffffffffff);
    } else if (b == -52 && v >= 0x8000000000000058) {
        bits = 1;
    } else if (b <= -52) {
        return 0.0;
    } else {
        // Subnormals keep their leading one as a stored bit. The shift runs from 12 at b 0 to 63
        // at b -51 and cuts off the rest without rounding again.
        bits = v >> (12 - b);
    }
    if (negative)
        bits |= std::uint64_t{1} << 63;
    return std::bit_cast<double>(bits);
}

// The plain tokens of a file (digits with at most one point, no sign, no exponent, at most 18
// significant digits) straight to v and e10, without the digit buffer; the result is the same
// as decompose + number_to_double give, since those only ever read the first 18 digits.
// Eight ASCII digits in a little-endian word.
bool all_digits(std::uint64_t w) {
    // The first test admits bytes 0x30 to 0x3F; adding 6 then pushes 0x3A to 0x3F into the next
    // group of sixteen, leaving just the digits.
    return (w & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL &&
           ((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL;
}
// Needs a word that passed all_digits. For "12345678" the next sum leaves the pairs 12, 34, 56 and
// 78 in bytes 0, 2, 4 and 6; the odd bytes hold leftovers that the masks remove.
std::uint64_t eight_digits(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::big)
        w = std::byteswap(w);
    w -= 0x3030303030303030ULL;
    w = (w * 10) + (w >> 8);
    // The multipliers weight the pairs in the upper half: 12 * 1000000 + 56 * 100 plus 34 * 10000
    // + 78 gives 12345678.
    w = (((w & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
         (((w >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
        32;
    return static_cast<std::uint32_t>(w);
}

// An empty result only means that the token is not plain, and the caller then tries the general
// path.
std::optional<double> plain_token(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::uint64_t v = 0;
    int sig = 0;
    // Appends the run of digits at i to v; false past 18 significant digits. Eight at a time
    // where they fit (a timestamp, the fraction of a %.14g float).
    auto digits = [&] {
        // Eight more digits on top of ten reach the limit of 18 exactly, so this loop needs no
        // check inside.
        while (sig <= 10 && n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (!all_digits(w))
                break;
            v = v * 100000000 + eight_digits(w);
            sig += 8;
            i += 8;
        }
        for (; i < n && is_digit(s[i]); ++i) {
            if (sig == 18)
                return false;
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            ++sig;
        }
        return true;
    };
    while (i < n && s[i] == '0') // leading zeros
        ++i;
    if (!digits())
        return std::nullopt;
    std::int64_t scale = sig;
    bool any = i > 0;
    if (i < n && s[i] == '.') {
        const std::size_t frac = ++i;
        // Such zeros count as position only: 0.0012 reaches v 12 with scale -2 and two digits,
        // hence 12 * 10^-4.
        if (sig == 0)
            for (; i < n && s[i] == '0'; ++i) // zeros after the point, before any other digit
                --scale;
        if (!digits())
            return std::nullopt;
        any = any || i > frac;
    }
    if (i != n || !any)
        return std::nullopt;
    // Needed for identical bits, not just an equal value: 1200 * 10^0 and 12 * 10^2 take different
    // scaling steps.
    while (sig > 0 && v % 10 == 0) { // the trailing zeros that decompose strips
        v /= 10;
        --sig;
    }
    if (sig == 0)
        return 0.0;
    return scaled_to_double(v, scale - sig, false);
}

} // namespace

std::optional<double> try_parse(std::string_view text) {
    if (auto x = plain_token(text))
        return x; // never infinite: at most 18 digits, no exponent

    Digits d;
    if (decompose_into(text, d)) {
        const double x = number_to_double(std::string_view(d.buf, d.len), d.scale, d.negative);
        // A number too large for a double is refused, so 1e999 gives nothing, while the word
        // "infinity" below gives an infinite value.
        if (x == std::numeric_limits<double>::infinity() ||
            x == -std::numeric_limits<double>::infinity())
            return std::nullopt;
        return x;
    }

    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    while (e > b && is_space(text[e - 1]))
        --e;
    std::string_view rest = text.substr(b, e - b);
    if (rest.empty())
        return std::nullopt;
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The escaped bytes are the infinity sign U+221E in UTF-8.
    if (rest == "\xE2\x88\x9E" || equals_ascii_nocase(rest, "infinity"))
        return negative ? -kInf : kInf;
    // A sign before nan is accepted and has no effect.
    if (equals_ascii_nocase(rest, "nan"))
        return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

} // namespace qv_core::numbers
