// The saved-variables reader: one cursor over the bytes, no token list. Line and column are
// only counted when an error is made.
#include "qv_core/lua_table.hpp"
#include "qv_core/hex_digit.hpp"
#include "qv_core/numbers.hpp"
#include "qv_core/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv_core::lua_table {
namespace {

using std::unexpected;

// Setting bit 0x20 folds 'A' to 'Z' onto 'a' to 'z'. Bytes above 0x7F keep their high bit and fall
// outside the range, so the test is ASCII only.
constexpr bool is_alpha(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ident(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '_';
}
constexpr bool is_hex(unsigned char c) {
    return hex_digit(static_cast<char>(c)) >= 0;
}
// The caller must have passed the byte through is_hex() first, because a negative digit would turn
// into a huge unsigned value.
constexpr unsigned hex_value(unsigned char c) {
    return static_cast<unsigned>(hex_digit(static_cast<char>(c)));
}
// Bytes of a statement's variable name: a.b, t[1] and t['k'] are each one name.
constexpr bool is_name_byte(unsigned char c) {
    return is_ident(c) || c == '"' || c == '\'' || c == '.' || c == '[' || c == ']';
}
// Bytes of the infinity and NaN words.
constexpr bool is_word_byte(unsigned char c) {
    return is_ident(c) || c == '.' || c == '#';
}

// Byte classes, looked up once per byte on the hot paths.
enum : unsigned char { kSpace = 1, kWord = 2, kDecimal = 4 };
// Built at compile time. The classes overlap: a digit or an 'e' is both kWord and kDecimal, so
// test with & and not ==. '+' and '-' are left out of kDecimal because number() takes them only
// straight after an exponent letter.
constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        if (b == ' ' || (b >= 0x09 && b <= 0x0D))
            t[c] |= kSpace;
        if (is_word_byte(b))
            t[c] |= kWord;
        if (is_digit(b) || b == '.' || b == 'e' || b == 'E')
            t[c] |= kDecimal;
    }
    return t;
}();
// Plain char may be signed, and without the cast a byte above 0x7F would index before the table.
inline unsigned char byte_class(char c) {
    return kClass[static_cast<unsigned char>(c)];
}

// `lower` must already be in lower case. Only letters of `s` are folded: setting 0x20 on every
// byte would also turn 0x03 into '#' and let it match.
bool starts_with_nocase(std::string_view s, std::string_view lower) {
    if (s.size() < lower.size())
        return false;
    for (std::size_t i = 0; i < lower.size(); ++i)
        if ((is_alpha(static_cast<unsigned char>(s[i])) ? (s[i] | 0x20) : s[i]) != lower[i])
            return false;
    return true;
}

bool contains_nocase(std::string_view s, std::string_view lower) {
    // Written as a sum so that a text shorter than `lower` ends the loop at once; s.size() -
    // lower.size() would wrap around.
    for (std::size_t i = 0; i + lower.size() <= s.size(); ++i)
        if (starts_with_nocase(s.substr(i), lower))
            return true;
    return false;
}

// The first byte at or after `from` that is `q`, a backslash or a line feed; the end if none.
std::size_t scan_quoted(std::string_view s, std::size_t from, char q) {
    // `from` may equal the size, in which case no loop runs and the size comes back. A larger
    // `from` would break the pointer arithmetic.
    const char* p = s.data() + from;
    const char* const end = s.data() + s.size();
    // Multiplying by `ones` copies a byte into all eight lanes. XOR with such a word then makes a
    // lane zero exactly where the byte matches.
    const std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t mq = ones * static_cast<unsigned char>(q), mb = ones * '\\',
                        mn = ones * '\n';
#if defined(__SSE2__)
    const __m128i vq = _mm_set1_epi8(q), vb = _mm_set1_epi8('\\'), vn = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, vq), _mm_cmpeq_epi8(w, vb)),
                                         _mm_cmpeq_epi8(w, vn));
        // Bit 0 of the mask stands for the lowest address, so the count of trailing zeros is the
        // offset of the first match. Matches at bytes 3 and 9 give 0x208, and the count is 3.
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return static_cast<std::size_t>(p - s.data()) +
                   static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // Subtracting one from a zero lane borrows into its high bit, and ~x drops lanes that had
        // that bit already. A borrow can also mark the lane above a real zero, so the result tells
        // whether the word holds a match but not dependably where.
        auto zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const std::uint64_t hit = zero(w ^ mq) | zero(w ^ mb) | zero(w ^ mn);
        if (hit)
            break; // the exact byte is found below
        p += 8;
    }
    // Finds the exact byte in a word that had a hit, and also covers the last bytes that do not
    // fill a word.
    while (p < end && *p != q && *p != '\\' && *p != '\n')
        ++p;
    return static_cast<std::size_t>(p - s.data());
}

// Six bits that equal keys share (numbers by value, so 0.0 and -0.0 and every NaN alike).
unsigned key_signature(const LuaKey& key) {
    if (auto s = key.as_str()) {
        // An empty string has no front() or back() to read, so it gets a fixed signature.
        if (s->empty())
            return 0;
        // For "name" this is 110 * 7 + 101 + 4 * 13 = 923, and 923 & 63 = 27. Other keys may share
        // 27; that costs a search in table() and nothing more.
        return (static_cast<unsigned char>(s->front()) * 7u +
                static_cast<unsigned char>(s->back()) + static_cast<unsigned>(s->size()) * 13u) &
               63u;
    }
    if (auto x = key.as_num()) {
        // 0.0 and -0.0 compare equal but differ in their bits, so both are brought to one pattern
        // before the bits are hashed. Otherwise store() in table() could take a key that is
        // present for a new one.
        const double d = *x == 0 ? 0.0 : *x != *x ? std::numeric_limits<double>::quiet_NaN() : *x;
        // Shifting by 58 keeps the top six bits of the product, so the result is 0 to 63 and can
        // serve as a shift count for a 64-bit mask.
        return static_cast<unsigned>((std::bit_cast<std::uint64_t>(d) * 0x9E3779B97F4A7C15ULL) >>
                                     58);
    }
    return *key.as_bool() ? 1u : 2u;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Core

TallowError Parser::fail(std::string_view msg) const {
    // The position is held between released_ and the end of the bytes, so the length p - released_
    // cannot wrap and no byte already given back is read.
    const std::size_t p = std::max(std::min(pos_, bytes_.size()), released_);
    // Only the bytes still held are counted; those given back were counted when they went.
    const std::string_view seen = bytes_.substr(released_, p - released_);
    const std::size_t line =
        1 + released_lines_ + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
    const std::size_t in_seen = seen.rfind('\n');
    // When the held bytes contain no line feed, the last one may lie in the part given back, whose
    // offset release_behind() recorded.
    const std::size_t last =
        in_seen != std::string_view::npos ? released_ + in_seen : released_last_break_;
    // Columns are counted in bytes from 1. With the last line feed at offset 10, offset 11 is
    // column 1. The value -1 means no line feed has been met, so the column is p + 1.
    const std::size_t column = 1 + (last == static_cast<std::size_t>(-1) ? p : p - last - 1);
    return TallowError::data(source_, line, column, std::string("Lua: ").append(msg));
}

// Moves released_ up to pos_. The line feeds are counted first, because fail() can no longer read
// these bytes afterwards. No view into bytes before pos_ may still be in use when this runs.
void Parser::release_behind() {
    const std::string_view gone = bytes_.substr(released_, pos_ - released_);
    released_lines_ += static_cast<std::size_t>(std::count(gone.begin(), gone.end(), '\n'));
    if (const std::size_t last = gone.rfind('\n'); last != std::string_view::npos)
        released_last_break_ = released_ + last;
    // Whole pages only; the bytes around them stay where they are, unread.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end rounded down to a page boundary, so no page is dropped
    // that also holds bytes outside the range. With pages of 4096, the addresses 5000 to 13000
    // shrink to 8192 to 12288, one page. A range without a whole page gives to <= from, and
    // nothing is dropped.
    const auto from =
        (reinterpret_cast<std::uintptr_t>(bytes_.data() + released_) + page - 1) & ~(page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(bytes_.data() + pos_) & ~(page - 1);
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    // Set even when no page was dropped, since the line feeds up to pos_ are now in
    // released_lines_ and must not be counted twice.
    released_ = pos_;
}

// On success pos_ stands on the first byte that is neither space, byte order mark nor comment, or
// at the end. The only failure is a long comment that is never closed.
std::expected<void, TallowError> Parser::skip_ws() {
    // Whitespace, marks and comments in one loop over a local cursor: a file of nothing but
    // comments must not cost stack.
    const char* const data = bytes_.data();
    const std::size_t n = bytes_.size();
    std::size_t p = pos_;
    while (p < n) {
        const auto c = static_cast<unsigned char>(data[p]);
        if (kClass[c] & kSpace) {
            ++p;
        } else if (c == 0xEF) {
            // A UTF-8 byte order mark is skipped wherever whitespace may stand, not only at the
            // start. A 0xEF that begins anything else ends the loop and is left to the caller.
            if (p + 2 < n && static_cast<unsigned char>(data[p + 1]) == 0xBB &&
                static_cast<unsigned char>(data[p + 2]) == 0xBF)
                p += 3;
            else
                break;
        } else if (c == '-' && p + 1 < n && data[p + 1] == '-') {
            p += 2;
            if (p < n && data[p] == '[') {
                // A long comment when a long opener follows, else a line comment.
                std::size_t q = p + 1;
                while (q < n && data[q] == '=')
                    ++q;
                if (q < n && data[q] == '[') {
                    // long_body_bytes() works on pos_ and not on the local cursor, so pos_ is set
                    // just past the opener before the call and p is read back after it. For
                    // "--[==[" the level q - p - 1 is 2.
                    pos_ = q + 1;
                    if (auto body = long_body_bytes(q - p - 1); !body)
                        return unexpected(body.error());
                    p = pos_;
                    continue;
                }
            }
            // Stops on the line feed itself, which the next round skips as whitespace. An opener
            // that is not completed, such as "--[=x", also ends up here as a line comment.
            const void* nl = std::memchr(data + p, '\n', n - p);
            p = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
        } else {
            break;
        }
    }
    pos_ = p;
    return {};
}

// Expects pos_ just past the opening bracket and leaves it just past the closing one. The result
// is a view into bytes_, with no escapes decoded.
std::expected<std::string_view, TallowError> Parser::long_body_bytes(std::size_t level) {
    const std::size_t n = bytes_.size();
    // One line break directly after the opener is not part of the body, whether it is CR, LF or CR
    // LF.
    if (pos_ < n && bytes_[pos_] == '\r')
        ++pos_;
    if (pos_ < n && bytes_[pos_] == '\n')
        ++pos_;
    const std::size_t start = pos_;
    // Linear in the body whatever the level: after a ']' that does not close, the search goes on
    // from the end of its '=' run, which holds no ']'.
    std::size_t p = start;
    while (true) {
        const void* hit = std::memchr(bytes_.data() + p, ']', n - p);
        // pos_ has not moved since the body began, so the error points at the start of the body
        // and not at the end of the input.
        if (!hit)
            return unexpected(fail("unterminated long string or comment"));
        const auto close = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes_.data());
        std::size_t q = close + 1;
        while (q < n && bytes_[q] == '=')
            ++q;
        // The '=' run must have exactly the opener's length. At level 1 the body of "a]]b]=]" is
        // "a]]b": the brackets at 1 and 2 have runs of length 0, and the one at 4 closes.
        if (q - close - 1 == level && q < n && bytes_[q] == ']') {
            pos_ = q + 1;
            return bytes_.substr(start, close - start);
        }
        // Goes on at q and not past it, because the byte there may be the ']' that starts the real
        // closer. At level 0, "]=]]" closes with its last two brackets.
        p = q;
    }
}

// Moves pos_ only on a match, so a caller can try something else from the same place.
bool Parser::word(std::string_view w) {
    if (bytes_.size() - pos_ < w.size() || bytes_.compare(pos_, w.size(), w) != 0)
        return false;
    const std::size_t after = pos_ + w.size();
    // The word must end here: "nilly" is not nil followed by "ly".
    if (after < bytes_.size() && is_ident(static_cast<unsigned char>(bytes_[after])))
        return false;
    pos_ = after;
    return true;
}

std::string Parser::decode(std::string_view bytes) {
    return utf8::lossy(bytes);
}

namespace {

// No byte above 0x7F; word-sized loads, the last one overlapping, for the short texts of a file.
bool all_ascii(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    if (n >= 8) {
        std::uint64_t acc = 0, w;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, 8);
            acc |= w;
        }
        // The last load overlaps the one before it instead of running past the end. For 13 bytes
        // the loop reads 0 to 7 and this reads 5 to 12.
        std::memcpy(&w, p + n - 8, 8);
        return ((acc | w) & 0x8080808080808080ULL) == 0;
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return ((a | b) & 0x80808080u) == 0;
    }
    unsigned acc = 0;
    // Fewer than four bytes are left to this loop. Empty text leaves acc at 0 and counts as ASCII.
    for (std::size_t i = 0; i < n; ++i)
        acc |= static_cast<unsigned char>(p[i]);
    return acc < 0x80;
}

} // namespace

detail::Cell Parser::decode_cell(std::string_view bytes) {
    // The cheap ASCII test comes first and settles most plain text. Only text with malformed UTF-8
    // pays for the extra string that decode() builds.
    if (all_ascii(bytes) || utf8::well_formed_prefix(bytes) == bytes.size())
        return detail::Cell(bytes);
    return detail::Cell(std::string_view(decode(bytes)));
}

// ---------------------------------------------------------------------------------------------
// Strings

std::expected<detail::Cell, TallowError> Parser::quoted() {
    // pos_ must be on the opening quote, and that same byte has to close the string, so the other
    // kind of quote is plain text inside it.
    const char q = bytes_[pos_];
    const std::size_t n = bytes_.size();
    const std::size_t start = ++pos_;
    std::size_t i = scan_quoted(bytes_, start, q);
    // Without escapes the text is taken straight from the input. A stop on a backslash, a line
    // feed or the end goes to the loop below, which decodes or reports it.
    if (i < n && bytes_[i] == q) {
        pos_ = i + 1;
        return decode_cell(bytes_.substr(start, i - start));
    }

    std::string buf(bytes_.substr(start, i - start));
    pos_ = i;
    // At the top of each round buf holds the decoded text of everything between the opening quote
    // and pos_.
    while (true) {
        if (pos_ >= n)
            return unexpected(fail("unterminated string"));
        const char c = bytes_[pos_];
        if (c == q) {
            ++pos_;
            // The text is checked as UTF-8 only once it is complete, so a character spelled with
            // several escapes, such as \195\169, is seen whole.
            return decode_cell(buf);
        }
        if (c == '\n')
            return unexpected(fail("newline inside a quoted string"));
        if (c != '\\') {
            // Plain bytes up to the next byte that matters.
            const std::size_t next = scan_quoted(bytes_, pos_ + 1, q);
            buf.append(bytes_.substr(pos_, next - pos_));
            pos_ = next;
            continue;
        }
        if (pos_ + 1 >= n) {
            pos_ = n;
            return unexpected(fail("unterminated string"));
        }
        const char e = bytes_[pos_ + 1];
        // Steps over the backslash and the byte after it, so every case below starts reading
        // behind them.
        pos_ += 2;
        switch (e) {
        case 'a':
            buf.push_back('\x07');
            break;
        case 'b':
            buf.push_back('\x08');
            break;
        case 'f':
            buf.push_back('\x0C');
            break;
        case 'n':
            buf.push_back('\x0A');
            break;
        case 'r':
            buf.push_back('\x0D');
            break;
        case 't':
            buf.push_back('\x09');
            break;
        case 'v':
            buf.push_back('\x0B');
            break;
        // An escaped line break becomes one '\n'. LF CR and CR LF each count as a single break, so
        // the second byte is dropped.
        case '\n':
            buf.push_back('\n');
            if (pos_ < n && bytes_[pos_] == '\r')
                ++pos_;
            break;
        case '\r':
            buf.push_back('\n');
            if (pos_ < n && bytes_[pos_] == '\n')
                ++pos_;
            break;
        // Line feeds are consumed here as part of the escape; left in place, they would fail as a
        // newline inside the string.
        case 'z':
            while (pos_ < n && (bytes_[pos_] == '\t' || bytes_[pos_] == '\n' ||
                                bytes_[pos_] == '\r' || bytes_[pos_] == ' '))
                ++pos_;
            break;
        case 'x': {
            // Both digits must be there. \x4A becomes 4 * 16 + 10 = 74, the letter 'J'.
            if (pos_ + 1 >= n || !is_hex(static_cast<unsigned char>(bytes_[pos_])) ||
                !is_hex(static_cast<unsigned char>(bytes_[pos_ + 1])))
                return unexpected(fail("bad \\x escape"));
            buf.push_back(
                static_cast<char>(hex_value(static_cast<unsigned char>(bytes_[pos_])) * 16 +
                                  hex_value(static_cast<unsigned char>(bytes_[pos_ + 1]))));
            pos_ += 2;
            break;
        }
        default:
            if (is_digit(static_cast<unsigned char>(e))) {
                // Takes at most three digits, so "\0651" is byte 65 followed by a plain '1'. The
                // largest possible value is 999, which cannot overflow, and the check below
                // rejects 256 and up.
                unsigned value = static_cast<unsigned>(e - '0');
                for (int k = 0;
                     k < 2 && pos_ < n && is_digit(static_cast<unsigned char>(bytes_[pos_])); ++k)
                    value = value * 10 + static_cast<unsigned>(bytes_[pos_++] - '0');
                if (value > 255)
                    return unexpected(fail("decimal escape above 255"));
                buf.push_back(static_cast<char>(value));
            } else {
                buf.push_back(e); // backslash, quotes and every byte without a meaning
            }
        }
    }
}

std::expected<detail::Cell, TallowError> Parser::long_string() {
    const std::size_t open = pos_;
    const std::size_t n = bytes_.size();
    std::size_t p = pos_ + 1;
    while (p < n && bytes_[p] == '=')
        ++p;
    // pos_ is still on the first '[', so the error points there.
    if (p >= n || bytes_[p] != '[')
        return unexpected(fail("unexpected '['"));
    pos_ = p + 1;
    // The level is the number of '=' between the two brackets: for "[==[", p is open + 3 and the
    // level is 2.
    auto body = long_body_bytes(p - open - 1);
    if (!body)
        return unexpected(body.error());
    return decode_cell(*body);
}

// ---------------------------------------------------------------------------------------------
// Numbers

std::expected<double, TallowError> Parser::number() {
    const std::size_t n = bytes_.size();
    // Kept so that a failure can put pos_ back on the sign or first digit and quote the token from
    // there.
    const std::size_t start = pos_;
    bool minus = false;
    if (pos_ < n && bytes_[pos_] == '-') {
        minus = true;
        ++pos_;
        // Spaces and comments may stand between a minus sign and its number, but not after a plus
        // sign.
        if (auto r = ws(); !r)
            return unexpected(r.error());
    } else if (pos_ < n && bytes_[pos_] == '+') {
        ++pos_;
    }

    if (pos_ + 1 < n && bytes_[pos_] == '0' &&
        (bytes_[pos_ + 1] == 'x' || bytes_[pos_ + 1] == 'X')) {
        const std::size_t digits = pos_ + 2;
        std::size_t p = digits;
        while (p < n && is_hex(static_cast<unsigned char>(bytes_[p])))
            ++p;
        if (p == digits) {
            pos_ = start;
            return unexpected(fail("bad hex number"));
        }
        std::uint64_t v = 0;
        for (std::size_t i = digits; i < p; ++i) {
            // A bit among the top four means the next shift would lose it. Sixteen significant
            // digits therefore fit and a seventeenth fails, while leading zeros cost nothing. This
            // error is built from its message alone, without the position that fail() adds.
            if (v >> 60)
                return unexpected(
                    TallowError("Value was either too large or too small for a UInt64."));
            v = (v << 4) | hex_value(static_cast<unsigned char>(bytes_[i]));
        }
        pos_ = p;
        const double x = static_cast<double>(v); // nearest, ties to even
        return minus ? -x : x;
    }

    // A plain decimal token (digits and points, then a byte that cannot continue a word) is
    // no infinity or NaN word, and is its own decimal token: read it straight away.
    if (pos_ < n && (is_digit(static_cast<unsigned char>(bytes_[pos_])) || bytes_[pos_] == '.')) {
        std::size_t end = pos_;
        while (end < n && (is_digit(static_cast<unsigned char>(bytes_[end])) || bytes_[end] == '.'))
            ++end;
        // "12," ends here and is read at once. "1e5" and "1.#INF" stop at a byte that continues a
        // word, so they go on to the slower checks below.
        if (end == n || !(byte_class(bytes_[end]) & kWord)) {
            if (auto x = numbers::try_parse(bytes_.substr(pos_, end - pos_))) {
                pos_ = end;
                return minus ? -*x : *x;
            }
            pos_ = start;
            return unexpected(
                fail("cannot parse value starting '" + latin1(bytes_.substr(start, 20)) + "'"));
        }
    }

    std::size_t end = pos_;
    bool hash = false;
    while (end < n && (byte_class(bytes_[end]) & kWord)) {
        hash |= bytes_[end] == '#';
        ++end;
    }
    // Only a word that starts with i or n, or holds a '#', can be one of these.
    const char first = end > pos_ ? static_cast<char>(bytes_[pos_] | 0x20) : '\0';
    if (hash || first == 'i' || first == 'n') {
        const std::string_view word = bytes_.substr(pos_, end - pos_);
        // A matching prefix is enough, so "Infinity" and "1.#INF00" pass, and the whole word is
        // consumed, not just the prefix.
        if (starts_with_nocase(word, "inf") || starts_with_nocase(word, "1.#inf")) {
            pos_ = end;
            constexpr double inf = std::numeric_limits<double>::infinity();
            return minus ? -inf : inf;
        }
        // Covers "nan" as well as forms like "1.#IND" and "1.#QNAN". A minus sign before them is
        // read but has no effect on the result.
        if (starts_with_nocase(word, "nan") ||
            (hash && (contains_nocase(word, "#ind") || contains_nocase(word, "#qnan")))) {
            pos_ = end;
            return std::numeric_limits<double>::quiet_NaN();
        }
    }

    end = pos_;
    while (end < n) {
        const char c = bytes_[end];
        // A sign belongs to the number only straight after 'e' or 'E': "1e-5" is one token, but
        // "1-5" stops after the 1. The test end > pos_ keeps end - 1 inside the token.
        if ((byte_class(c) & kDecimal) ||
            ((c == '+' || c == '-') && end > pos_ && (bytes_[end - 1] | 0x20) == 'e'))
            ++end;
        else
            break;
    }
    if (end > pos_) {
        if (auto x = numbers::try_parse(bytes_.substr(pos_, end - pos_))) {
            pos_ = end;
            return minus ? -*x : *x;
        }
    }
    pos_ = start;
    return unexpected(
        fail("cannot parse value starting '" + latin1(bytes_.substr(start, 20)) + "'"));
}

// ---------------------------------------------------------------------------------------------
// Values and tables

std::expected<std::optional<LuaValue>, TallowError> Parser::value() {
    // An empty optional in the result stands for nil, which is a valid value; a failure comes back
    // as the error instead. On success pos_ is just past the value.
    if (auto r = ws(); !r)
        return unexpected(r.error());
    if (pos_ >= bytes_.size())
        return unexpected(fail("unexpected end of input"));
    switch (bytes_[pos_]) {
    case '"':
    case '\'': {
        auto s = quoted();
        if (!s)
            return unexpected(s.error());
        return LuaValue(std::move(*s));
    }
    case '[': {
        auto s = long_string();
        if (!s)
            return unexpected(s.error());
        return LuaValue(std::move(*s));
    }
    case '{': {
        auto t = table();
        if (!t)
            return unexpected(t.error());
        return LuaValue(std::move(*t));
    }
    case 't':
        if (word("true"))
            return LuaValue(true);
        break;
    case 'f':
        if (word("false"))
            return LuaValue(false);
        break;
    // A word that is not nil falls through to number(), which reads "nan" and reports the rest.
    // Words that only resemble true or false take the same way to an error.
    case 'n':
        if (word("nil"))
            return std::optional<LuaValue>();
        break;
    default:
        break;
    }
    auto x = number();
    if (!x)
        return unexpected(x.error());
    return LuaValue(*x);
}

// A table's entries are first gathered at the end of `building_`, shared by all the tables
// being built, and searched there in order while they are few; a table that stays small then
// moves them once into storage of its exact size. One that grows past the in-order limit moves
// into a LuaTable of its own and goes on through its index.
std::expected<LuaTable, TallowError> Parser::table() {
    const std::size_t n = bytes_.size();
    // Each open table takes one level, given back only on success. After an error the count and
    // building_ stay as they are, which is enough because each caller here hands the error up and
    // the parse ends.
    if (++depth_ > kMaxDepth)
        return unexpected(fail("tables nested more than 200 levels deep"));
    ++pos_;
    // The entries from base to the end belong to this table. A nested table adds its own behind
    // them and removes them before it returns, so the tail is this table's again when store()
    // runs. An index is kept because growth may move the entries.
    const std::size_t base = building_.size();
    std::optional<LuaTable> large;
    // One bit per key signature seen: a key whose bit is clear is new, which spares the search
    // for almost every field of a file (repeated keys are rare).
    std::uint64_t seen = 0;
    auto store = [&](LuaKey&& key, std::optional<LuaValue>&& v) {
        if (large) {
            large->set(std::move(key), std::move(v));
            return;
        }
        const std::uint64_t bit = std::uint64_t{1} << key_signature(key);
        const bool maybe_present = (seen & bit) != 0;
        seen |= bit;
        // A clear bit proves that the key is new, so i starts at the end and the loop does not
        // run. A set bit only says that the key may be there.
        for (std::size_t i = maybe_present ? base : building_.size(); i < building_.size(); ++i) {
            if (building_[i].key == key) {
                // A repeated key keeps its first place and takes the later value, while nil
                // removes the entry. The bit stays set after a removal, which costs at most a
                // needless search.
                if (v)
                    building_[i].value = std::move(*v);
                else
                    building_.erase(building_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
        if (!v)
            return;
        building_.push_back(LuaEntry{std::move(key), std::move(*v)});
        // Runs once, on the first entry past the limit. The entries must be handed over before the
        // tail is erased; from then on store() goes to `large`, and `seen` is no longer looked at.
        if (building_.size() - base > LuaTable::kLinear) {
            large.emplace(LuaTable::from_entries(&building_[base], building_.size() - base));
            building_.erase(building_.begin() + static_cast<std::ptrdiff_t>(base), building_.end());
        }
    };

    // Counts positional values only. {10, [5] = 1, 20} stores 10 under 1, 1 under 5 and 20 under
    // 2, and in {[1] = "a", "b"} the later "b" replaces "a".
    double next = 1.0;
    while (true) {
        consumed();
        if (auto r = ws(); !r)
            return unexpected(r.error());
        if (pos_ >= n)
            return unexpected(fail("unterminated table"));
        const auto c = static_cast<unsigned char>(bytes_[pos_]);
        if (c == '}') {
            ++pos_;
            break;
        }

        bool positional = true;
        // A '[' opens either a long string, as in {[[x]]}, or a bracketed key. Looking past the
        // '=' run for a second '[' decides which, without moving pos_.
        if (c == '[') {
            std::size_t p = pos_ + 1;
            while (p < n && bytes_[p] == '=')
                ++p;
            if (p >= n || bytes_[p] != '[') {
                // Bracketed key: [key] = value.
                positional = false;
                // The key takes a level of its own while it is read and gives it back before the
                // value. In {[{}] = 1} the inner table is therefore at level 3, not 2.
                if (++depth_ > kMaxDepth)
                    return unexpected(fail("tables nested more than 200 levels deep"));
                std::expected<std::optional<LuaValue>, TallowError> key;
                // The common ["name"] read directly; anything else through value().
                // A '=' run after the '[' is not part of a key: value() meets it and fails.
                const std::size_t close = p == pos_ + 1 && p < n && bytes_[p] == '"'
                                              ? scan_quoted(bytes_, p + 1, '"')
                                              : n;
                // The scan also stops at a backslash or line feed, so a name with escapes fails
                // this test and is read by value(). So does one with a space before the ']'. The
                // value n stands for "not tried" and fails the first condition.
                if (close + 1 < n && bytes_[close] == '"' && bytes_[close + 1] == ']') {
                    key = LuaValue(decode_cell(bytes_.substr(p + 1, close - p - 1)));
                    pos_ = close + 2;
                } else {
                    ++pos_;
                    key = value();
                    if (!key)
                        return unexpected(key.error());
                    if (auto r = ws(); !r)
                        return unexpected(r.error());
                    if (pos_ >= n || bytes_[pos_] != ']')
                        return unexpected(fail("expected ']'"));
                    ++pos_;
                }
                --depth_;
                if (auto r = ws(); !r)
                    return unexpected(r.error());
                if (pos_ >= n || bytes_[pos_] != '=')
                    return unexpected(fail("expected '='"));
                ++pos_;
                auto v = value();
                if (!v)
                    return unexpected(v.error());
                // The key is checked only after the value has been read, so an error inside the
                // value is reported first and these errors point behind the value.
                if (!*key)
                    return unexpected(fail("nil table key"));
                detail::Cell& kc = (*key)->c_;
                if (kc.tag() == detail::Cell::kTable)
                    return unexpected(fail("table used as a table key"));
                // NaN is the one number that differs from itself.
                if (kc.tag() == detail::Cell::kNum && kc.num() != kc.num())
                    return unexpected(fail("NaN table key"));
                store(LuaKey(std::move(kc)), std::move(*v));
            }
        } else if (is_alpha(c) || c == '_') {
            const std::size_t ident = pos_;
            std::size_t p = pos_;
            while (p < n && is_ident(static_cast<unsigned char>(bytes_[p])))
                ++p;
            pos_ = p;
            if (auto r = ws(); !r)
                return unexpected(r.error());
            // A second '=' means a comparison and not a field, so "a == b" is not stored under
            // "a".
            if (pos_ < n && bytes_[pos_] == '=' && !(pos_ + 1 < n && bytes_[pos_ + 1] == '=')) {
                // Named field: name = value (true, false, nil and local are names here too).
                positional = false;
                ++pos_;
                // The name is taken before the value: reading the value may give its bytes back.
                LuaKey name(bytes_.substr(ident, p - ident));
                auto v = value();
                if (!v)
                    return unexpected(v.error());
                store(std::move(name), std::move(*v));
            } else {
                // No field after all, so the cursor returns to the word and value() reads it, as
                // in {true, 5}. Nothing since `ident` has given bytes back, so they can be read
                // again.
                pos_ = ident;
            }
        }
        if (positional) {
            auto v = value();
            if (!v)
                return unexpected(v.error());
            // nil takes its position but stores nothing and removes nothing.
            if (*v)
                store(LuaKey(next), std::move(*v));
            // Advances for nil too: {1, nil, 3} stores its values under 1 and 3.
            next += 1.0;
        }

        if (auto r = ws(); !r)
            return unexpected(r.error());
        // The loop starts again with the check for '}', so a separator after the last entry is
        // accepted.
        if (pos_ < n && (bytes_[pos_] == ',' || bytes_[pos_] == ';')) {
            ++pos_;
            continue;
        }
        if (auto r = ws(); !r)
            return unexpected(r.error());
        if (pos_ >= n)
            return unexpected(fail("unterminated table"));
        if (bytes_[pos_] == '}') {
            ++pos_;
            break;
        }
        return unexpected(fail("expected ',' or '}' in table"));
    }
    --depth_;
    if (large)
        return std::move(*large);
    // data() + base is also valid when this table added nothing, where building_[base] would be
    // out of range.
    LuaTable t = LuaTable::from_entries(building_.data() + base, building_.size() - base);
    // Cuts building_ back to base, so the enclosing table finds its own entries at the end again.
    building_.erase(building_.begin() + static_cast<std::ptrdiff_t>(base), building_.end());
    return t;
}

std::expected<NameMap, TallowError> parse_assignments(std::string_view bytes,
                                                      std::string_view source_name) {
    Parser p(bytes, source_name);
    return Parser::statements(p);
}

std::expected<NameMap, TallowError> consume_assignments(std::string&& bytes,
                                                        std::string_view source_name) {
    // The buffer moves into a local, so the memory given back during the parse belongs to this
    // call and not to the caller's string. It is declared before the parser, which reads it
    // through a view, and so outlives it.
    std::string held = std::move(bytes);
    Parser p(held, source_name);
    p.consume_ = true;
    return Parser::statements(p);
}

std::expected<NameMap, TallowError> Parser::statements(Parser& p) {
    const std::string_view bytes = p.bytes_;
    NameMap names;
    const std::size_t n = bytes.size();
    while (true) {
        p.consumed();
        if (auto r = p.ws(); !r)
            return unexpected(r.error());
        // The end of input is a success only here, between statements. Empty input gives an empty
        // map.
        if (p.pos_ >= n)
            return names;
        // Semicolons may repeat or be absent: "a=1 b=2" is two statements.
        if (bytes[p.pos_] == ';') {
            ++p.pos_;
            continue;
        }
        // The space is part of the match, so a variable named "locale" is not split.
        if (n - p.pos_ >= 6 && bytes.compare(p.pos_, 6, "local ") == 0) {
            p.pos_ += 6;
            if (auto r = p.ws(); !r)
                return unexpected(r.error());
        }
        const std::size_t start = p.pos_;
        while (p.pos_ < n && is_name_byte(static_cast<unsigned char>(bytes[p.pos_])))
            ++p.pos_;
        if (p.pos_ == start)
            return unexpected(p.fail("expected a variable name"));
        // Taken as a string before the value is read, because reading the value may give the
        // name's bytes back.
        std::string name = latin1(bytes.substr(start, p.pos_ - start));
        if (auto r = p.ws(); !r)
            return unexpected(r.error());
        if (p.pos_ >= n || bytes[p.pos_] != '=')
            return unexpected(p.fail("expected '=' after " + name));
        ++p.pos_;
        auto v = p.value();
        if (!v)
            return unexpected(v.error());
        // A nil value is passed on as an empty optional instead of being skipped here.
        names.assign(std::move(name), std::move(*v));
    }
}

} // namespace qv_core::lua_table
