#pragma once
// The one UTF-8 sequence rule of the system (Unicode's well-formed sequences: no overlong
// forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>

namespace qv_core::utf8 {

// The length of the well-formed sequence that starts with the non-ASCII byte at `p` (p < end),
// or 0 when it is ill-formed; then `*bad`, when asked for, is the length of its maximal
// ill-formed prefix (at least 1): the bytes that a decoder replaces with one U+FFFD.
inline std::size_t sequence(const unsigned char* p, const unsigned char* end,
                            std::size_t* bad = nullptr) {
    const unsigned char b = *p;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the byte after the lead
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0)
            lo = 0xA0;
        if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F;
    } else {
        if (bad)
            *bad = 1;
        return 0;
    }
    const unsigned char* q = p + 1;
    for (std::size_t k = 0; k < need; ++k, ++q) {
        if (q >= end || *q < lo || *q > hi) {
            if (bad)
                *bad = static_cast<std::size_t>(q - p);
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// The length of the longest well-formed prefix of `bytes`.
std::size_t well_formed_prefix(std::string_view bytes);

// Text of any bytes: each maximal ill-formed subsequence becomes one U+FFFD, as the WHATWG
// decoder does; well-formed sequences (encoded NUL and U+FEFF included) are kept as they are.
std::string lossy(std::string_view bytes);

} // namespace qv_core::utf8
