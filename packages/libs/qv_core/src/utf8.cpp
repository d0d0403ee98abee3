/*
 * Measures how much of a byte string is well-formed UTF-8 and copies text with each ill-formed
 * part turned into U+FFFD. lossy takes the length of the good start from well_formed_prefix,
 * returns a plain copy when that covers the input, and otherwise goes on from that offset. Both
 * leave non-ASCII bytes to sequence, which gives a length or 0.
 */
#include "qv_core/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv_core::utf8 {

std::size_t well_formed_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
#if defined(__SSE2__)
        if (n - i >= 16) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(w) == 0) {
                i += 16;
                continue;
            }
        }
#endif
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // One high bit set anywhere means a non-ASCII byte, so byte order does not matter to
            // this mask.
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence(p + i, p + n);
        if (len == 0)
            break;
        i += len;
    }
    return i;
}

std::string lossy(std::string_view bytes) {
    // Most text is ASCII or already well-formed: check first, then copy it whole.
    std::size_t i = well_formed_prefix(bytes);
    const std::size_t n = bytes.size();
    if (i == n)
        return std::string(bytes);

    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out(bytes.substr(0, i));
    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence(p + i, p + n, &bad);
        if (len != 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // The loop moves on only if sequence sets bad to at least 1 when it returns 0.
            i += bad;
        }
    }
    return out;
}

} // namespace qv_core::utf8
