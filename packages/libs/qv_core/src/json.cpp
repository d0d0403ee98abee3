/*
 * Parses JSON text strictly into a tree of Value and writes such trees, or values given one by
 * one, back as text without spaces. Builder walks the text through a Cursor, which holds the
 * position and keeps the first error, so a failure anywhere simply returns false up the call
 * chain. Numbers stay in the tree as they were spelled and become machine numbers only when
 * Read<double>, read_signed or read_unsigned converts them. Record fetches fields from an object
 * by name or from an array by position. Writer tracks commas with a stack of flags, and the
 * scanner and the quoting code share the same word-at-a-time byte tests.
 */
#include "qv_core/json.hpp"
#include "qv_core/json_cursor.hpp"
#include "qv_core/hex_digit.hpp"
#include "qv_core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qv_core::json {

// Short text lives in the object itself, with its length in the byte at inline_max; longer text
// goes to an exact heap block without a terminator.
void Text::set(std::string_view s) {
    b_.clear();
    if (s.size() <= inline_max) {
        std::memcpy(b_.raw, s.data(), s.size());
        b_.raw[inline_max] = static_cast<unsigned char>(s.size());
        return;
    }
    // The length of heap text is stored in 32 bits below, so a longer one has to be refused before
    // it is narrowed.
    if (s.size() > max_size)
        throw std::length_error("JSON text too long");
    char* p = static_cast<char*>(::operator new(s.size()));
    std::memcpy(p, s.data(), s.size());
    const auto n = static_cast<std::uint32_t>(s.size());
    // The length sits at offset 8 of raw, which is where Shared::copy_from reads it back.
    std::memcpy(b_.raw + 8, &n, sizeof n);
    // Nothing between the allocation and this call can throw, so the block cannot be lost before
    // it is recorded.
    b_.hold(p, detail::Shared::heap_text);
}

namespace detail {

// The children's views of these bytes (they and the text share them).
template <class T> Children<T>& children_of(Shared& s) {
    return *reinterpret_cast<Children<T>*>(&s);
}

// Anything not tagged items is handled as members here, so call this only when the tag is one of
// those two.
void Shared::release_children() noexcept {
    if (tag() == items)
        children_of<Value>(*this).destroy();
    else
        children_of<Member>(*this).destroy();
}

// Makes a deep copy: heap text gets a block of its own and children are copied through their own
// type. The target is cleared before o is read, so o must be a different object.
void Shared::copy_from(const Shared& o) {
    clear();
    if (o.tag() == items) {
        children_of<Value>(*this).copy_from(children_of<Value>(const_cast<Shared&>(o)));
    } else if (o.tag() == members) {
        children_of<Member>(*this).copy_from(children_of<Member>(const_cast<Shared&>(o)));
    } else if (o.tag() == heap_text) {
        std::uint32_t n;
        std::memcpy(&n, o.raw + 8, sizeof n);
        // The allocation comes before any field is written; if it throws, the target simply stays
        // cleared.
        void* p = ::operator new(n);
        std::memcpy(p, o.pointer(), n);
        std::memcpy(raw + 8, &n, sizeof n);
        hold(p, heap_text);
    } else {
        *this = o; // inline text
    }
}

} // namespace detail

// Scans to the end instead of stopping at the first match, so the last of several equal names
// wins: in {"a":1,"a":2} the name a finds 2. Record::member treats the same case as an error.
// Returns nullptr when the name is absent.
const Value* Value::find(std::string_view name) const {
    const Value* found = nullptr;
    for (const auto& [k, v] : members) {
        if (k == name)
            found = &v;
    }
    return found;
}

namespace {

// Deep documents are refused rather than risking the stack when they are later walked.
constexpr std::size_t max_depth = 128;

// Multiplying this by a byte value copies that byte into all eight lanes of a word.
constexpr std::uint64_t ones = 0x0101010101010101ull;
// The top bit of each lane: the place where the tests below leave their marks, and also the bit
// that tells non-ASCII bytes.
constexpr std::uint64_t highs = 0x8080808080808080ull;

// Whether any byte of `w` is zero (exact as a yes/no answer).
constexpr std::uint64_t has_zero(std::uint64_t w) {
    // Subtracting 1 from a zero byte borrows and sets its top bit, and ~w drops bytes that had
    // that bit already. The borrow can also mark a 0x01 just above a real zero (0x0100 becomes
    // 0xFFFF in the low lanes), so the result tells whether there is a zero, not where.
    return (w - ones) & ~w & highs;
}

// Whether any byte of `w` is below 0x20 (exact as a yes/no answer).
constexpr std::uint64_t has_less_than_space(std::uint64_t w) {
    // Same method with 0x20: 0x1F - 0x20 wraps to 0xFF and is marked, 0x20 gives 0 and is not.
    // Bytes from 0x80 up are masked out by ~w, so callers that care about them test highs
    // separately.
    return (w - ones * 0x20) & ~w & highs;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; read_string sorts those out before
// calling. For example 0xE9 takes the second branch and gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        // For 0x1F600 the four bytes come out as F0 9F 98 80.
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Whether a well-formed number is too large in magnitude for a double (a value too small
// for one reads as zero and is taken).
bool overflows(const char* first, const char* last) {
    // from_chars reports the same error for too large and too small, so the rest of the function
    // works on the text alone. It relies on the grammar having been checked by Cursor::number.
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc::result_out_of_range)
        return false;
    // Out of range either way: tell overflow from underflow by the decimal exponent of the
    // leading digit.
    long exponent = 0;
    const char* q = first;
    if (*q == '-')
        ++q;
    long lead = 0; // digits before the point, leading zeros excluded
    bool nonzero = false;
    long zeros_after_point = 0;
    // Counts where the leading digit stands: lead grows with digits before the point, and
    // zeros_after_point only matters when the whole part is zero. "123.4" gives lead 3, "0.0012"
    // gives two zeros.
    for (; q < last && *q != 'e' && *q != 'E'; ++q) {
        if (*q == '.') {
            for (++q; q < last && *q == '0' && !nonzero; ++q)
                ++zeros_after_point;
            break;
        }
        if (*q != '0')
            nonzero = true;
        if (nonzero)
            ++lead;
    }
    // The remaining fraction digits do not move the leading digit, so they are skipped.
    while (q < last && *q != 'e' && *q != 'E')
        ++q;
    if (q < last) {
        ++q;
        bool negative = *q == '-';
        if (*q == '+' || *q == '-')
            ++q;
        // Saturated one past the length of the text, which bounds the digit counts below: the
        // sign of the sum is then the sign of the exact sum, at any length.
        const long cap = static_cast<long>(last - first) + 1;
        // Capping at every step also keeps the multiplication from overflowing, and once the cap
        // is reached further digits leave the value there.
        for (; q < last; ++q)
            exponent = std::min(exponent * 10 + (*q - '0'), cap);
        if (negative)
            exponent = -exponent;
    }
    // The number is 0.d1d2... times ten to this power. "1e400" gives 1 + 400 = 401, "0.00123e5"
    // gives -2 + 5 = 3, and "1e-400" gives 1 - 400 = -399.
    const long magnitude = (nonzero ? lead : -zeros_after_point) + exponent;
    // Doubles run out near a power of 309 at the top and near -323 at the bottom, so for a number
    // already known to be out of range the sign alone decides.
    return magnitude > 0;
}

} // namespace

// A byte order mark gets its own message here; otherwise it would surface later as an unexpected
// byte 0xef.
bool Cursor::start() {
    if (end_ - p_ >= 3 && p_[0] == 0xef && p_[1] == 0xbb && p_[2] == 0xbf)
        return fail("a byte order mark is not allowed before JSON text");
    skip_space();
    return true;
}

// Describes the byte at the position for use at the head of an error message. Bytes outside
// printable ASCII are shown in hex, since a lone byte of a longer UTF-8 sequence would make the
// message itself ill-formed.
std::string Cursor::shown() const {
    if (p_ >= end_)
        return "unexpected end of input";
    if (*p_ >= 0x20 && *p_ < 0x7f)
        return fmt::format("unexpected character '{}'", static_cast<char>(*p_));
    return fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned>(*p_));
}

bool Cursor::fail(std::string_view what) {
    return fail_at(p_, what);
}

// Returns false on every path, so callers can write `return fail(...)`. Only the first error is
// kept: outer levels may report again while unwinding without hiding the real cause.
bool Cursor::fail_at(const unsigned char* at, std::string_view what) {
    if (failed_)
        return false;
    failed_ = true;
    std::size_t line = 1;
    const unsigned char* line_start = begin_;
    for (const unsigned char* q = begin_; q < at; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    error_ = Error{
        fmt::format("parse error at line {}, column {}: {}", line, at - line_start + 1, what)};
    return false;
}

// Looks only at the word itself. In "truex" the literal is accepted and the x is then refused by
// whoever expects a separator or the end. On failure p_ stays at the start of the word, which is
// where the error points.
bool Cursor::literal(std::string_view word) {
    const auto left = static_cast<std::size_t>(end_ - p_);
    if (left < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return fail(fmt::format("invalid literal; expected '{}'", word));
    p_ += word.size();
    return true;
}

// Reads one number by the JSON grammar and hands back its spelling as a view into the input. The
// two outputs are set only on success.
bool Cursor::number(std::string_view& text, bool& is_integral) {
    if (p_ == end_ || (*p_ != '-' && !is_digit(*p_)))
        return fail(fmt::format("{}; expected a number", shown()));
    const unsigned char* start = p_;
    if (*p_ == '-')
        ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
        fail("expected a digit after '-'");
        return false;
    }
    // A zero must stand alone before the point or exponent, so "01" and "-01" stop at the digit
    // after the zero.
    if (*p_ == '0') {
        ++p_;
        if (p_ < end_ && is_digit(*p_)) {
            fail("a number cannot have a leading zero");
            return false;
        }
    } else {
        while (p_ < end_ && is_digit(*p_))
            ++p_;
    }
    // This is about spelling, not value: "1.0" and "1e2" are not integral although they are whole.
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) {
            fail("expected a digit after the decimal point");
            return false;
        }
        while (p_ < end_ && is_digit(*p_))
            ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
            ++p_;
        if (p_ == end_ || !is_digit(*p_)) {
            fail("expected a digit in the exponent");
            return false;
        }
        while (p_ < end_ && is_digit(*p_))
            ++p_;
    }
    const auto* first = reinterpret_cast<const char*>(start);
    const auto len = static_cast<std::size_t>(p_ - start);
    // Only an exponent or a long run of digits can leave the range of a double.
    if ((!integral || len > 19) && overflows(first, first + len)) {
        // p_ is already past the number here, so the error is placed at its first byte explicitly.
        fail_at(start, fmt::format("number {} is out of range", std::string_view(first, len)));
        return false;
    }
    text = std::string_view(first, len);
    is_integral = integral;
    return true;
}

// Four hex digits at p_ (after "\u").
bool Cursor::hex4(std::uint32_t& cp) {
    // p_ moves only after all four digits are read, so an error can name the exact offending byte.
    // Running out of input counts as a bad digit.
    cp = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = p_ + i < end_ ? hex_digit(static_cast<char>(p_[i])) : -1;
        if (d < 0) {
            fail_at(p_ + i, "\\u must be followed by four hex digits");
            return false;
        }
        cp = (cp << 4) | static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
}

// p_ at the opening quote; leaves p_ after the closing one.
bool Cursor::string(std::string& out) {
    return read_string(out, nullptr);
}

// The result views the input when the string has no escapes, and `buffer` when it has. It is
// therefore good only until the buffer is used again or the input goes away.
bool Cursor::string(std::string_view& out, std::string& buffer) {
    return read_string(buffer, &out);
}

// With `plain` null the decoded string always ends up in `out`. With `plain` set, `out` is touched
// only once an escape is met, so strings without escapes cost no copy.
bool Cursor::read_string(std::string& out, std::string_view* plain) {
    if (p_ == end_ || *p_ != '"')
        return fail(fmt::format("{}; expected a string", shown()));
    ++p_;
    const unsigned char* run = p_; // start of the bytes not yet copied to `out`
    bool escaped = false;
    for (;;) {
        // Plain ASCII runs are skipped sixteen (or eight) bytes at a time.
#ifdef __SSE2__
        while (end_ - p_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            // A signed compare: bytes from 0x80 up count as below a space too.
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                              _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
            // Bit i stands for byte i, so the lowest set bit is the first byte needing attention.
            // The zero test must come first because __builtin_ctz is undefined for 0.
            const int mask = _mm_movemask_epi8(stop);
            if (mask != 0) {
                p_ += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p_ += 16;
        }
#endif
        while (end_ - p_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            // The xor turns the byte being looked for into zero, which is what has_zero detects.
            const std::uint64_t stop = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
                                       has_less_than_space(w) | (w & highs);
            // The word test does not say which byte stopped it, so p_ stays put and the code below
            // steps over ordinary bytes singly, trying the fast loops again after each one.
            if (stop)
                break;
            p_ += 8;
        }
        if (p_ == end_) {
            fail("unterminated string");
            return false;
        }
        const unsigned c = *p_;
        if (c == '"') {
            const std::string_view last(reinterpret_cast<const char*>(run),
                                        static_cast<std::size_t>(p_ - run));
            if (escaped) {
                // `out` already holds everything up to the last escape; only the tail after it is
                // added.
                out.append(last);
                if (plain)
                    *plain = out;
            } else if (plain) {
                *plain = last; // nothing to decode: the text itself
            } else {
                out.assign(last);
            }
            ++p_;
            return true;
        }
        if (c < 0x20) {
            fail(fmt::format("control character U+{:04X} must be escaped in a string", c));
            return false;
        }
        if (c >= 0x80) {
            // Checks and skips a whole sequence at once. One cut off by the end of the input also
            // comes back as 0.
            const std::size_t len = utf8::sequence(p_, end_);
            if (len == 0) {
                fail("invalid UTF-8 in a string");
                return false;
            }
            p_ += len;
            continue;
        }
        if (c != '\\') {
            ++p_;
            continue;
        }
        // Old contents of `out` are dropped only at the first escape; clearing again at later ones
        // would lose what has been decoded so far.
        if (!escaped) {
            out.clear();
            escaped = true;
        }
        // The pending run ends just before the backslash and has to be copied before the decoded
        // character is added.
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        // Kept so that errors found after p_ has moved on still point to the backslash.
        const unsigned char* esc = p_;
        ++p_;
        if (p_ == end_) {
            fail("unterminated string");
            return false;
        }
        switch (*p_++) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '/':
            out.push_back('/');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            std::uint32_t cp;
            if (!hex4(cp))
                return false;
            // A low half may only appear as the second part of a pair, and that case is consumed
            // by the branch below.
            if (cp >= 0xdc00 && cp <= 0xdfff) {
                fail_at(esc, "lone low surrogate in a \\u escape");
                return false;
            }
            if (cp >= 0xd800 && cp <= 0xdbff) {
                std::uint32_t low = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                    fail_at(esc, "high surrogate not followed by a low surrogate escape");
                    return false;
                }
                p_ += 2;
                if (!hex4(low))
                    return false;
                if (low < 0xdc00 || low > 0xdfff) {
                    fail_at(esc, "high surrogate not followed by a low surrogate escape");
                    return false;
                }
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            append_utf8(out, cp);
            break;
        }
        default:
            fail_at(esc, "invalid escape in a string");
            return false;
        }
        // The next run starts after the whole escape, so its source bytes are never copied.
        run = p_;
    }
}

namespace {

// Builds the tree in place. A container's first children are gathered on a scratch vector of its
// depth, reused by its siblings, and moved into a block of their exact number when it closes; one
// that outgrows the scratch goes on in its own block, which grows in place and is cut to size at
// the close. Strings are copied once, from the text (or from the decoding buffer when they hold
// escapes).
class Builder {
public:
    explicit Builder(std::string_view text) : c_(text), size_(text.size()) {}

    Result<Value> run() {
        Value root;
        if (size_ > Text::max_size) {
            c_.fail("JSON text too long");
            return std::unexpected(c_.error());
        }
        if (!c_.start() || !value(root, 0))
            return std::unexpected(c_.error());
        // One value is the whole document; "1 2" fails here at the 2.
        if (!c_.at_end()) {
            c_.fail(fmt::format("{} after the value", c_.shown()));
            return std::unexpected(c_.error());
        }
        return root;
    }

private:
    // Containers of up to 16 children pass through the scratch vector; the 17th child switches to
    // a block of the container's own.
    static constexpr std::size_t gathered = 16;

    // The view may point into buffer_, which the next string with escapes overwrites, so it is
    // copied into `out` before returning.
    bool string(Text& out) {
        std::string_view s;
        if (!c_.string(s, buffer_))
            return false;
        out = s;
        return true;
    }

    // `out` must be freshly made: the null case sets nothing on it, and the false case sets only
    // the kind. The root and the slots from emplace_back meet this.
    bool value(Value& out, std::size_t depth) {
        bool ok;
        switch (c_.peek()) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"':
            out.kind = Kind::String;
            ok = string(out.text);
            break;
        case 't':
            out.kind = Kind::Bool;
            out.boolean = true;
            ok = c_.literal("true");
            break;
        case 'f':
            out.kind = Kind::Bool;
            ok = c_.literal("false");
            break;
        case 'n':
            ok = c_.literal("null");
            break;
        default: {
            const int b = c_.peek();
            // Checked here rather than left to Cursor::number so that the message says a value was
            // expected, not a number.
            if (b != '-' && !(b >= '0' && b <= '9'))
                return c_.fail(fmt::format("{}; expected a value", c_.shown()));
            std::string_view text;
            ok = c_.number(text, out.integral);
            // Only the spelling is stored, so an integer too long for a double keeps all its
            // digits.
            out.kind = Kind::Number;
            if (ok)
                out.text = text;
        }
        }
        c_.skip_space();
        return ok;
    }

    bool enter(std::size_t depth) {
        // The root is at depth 0, so 128 nested containers pass and the 129th is refused. Scalars
        // do not come through here and may sit one level deeper.
        if (depth >= max_depth) {
            return c_.fail(fmt::format("JSON nested more than {} levels deep", max_depth));
        }
        // Both tables are resized together, so testing one size covers the other.
        if (scratch_items_.size() <= depth) {
            scratch_items_.resize(depth + 1);
            scratch_members_.resize(depth + 1);
        }
        // The callers have already seen one of the two openers, so this takes whichever is there.
        c_.accept(c_.peek() == '[' ? '[' : '{');
        return true;
    }

    // Reads the children of one container into `out`: `one(slot)` reads a child into `slot` and
    // says whether it was the last (`closed`) or failed.
    enum class Step { more, closed, failed };
    template <class T, class One>
    bool children(Children<T>& out, std::vector<T>& scratch, One&& one) {
        scratch.clear();
        // Reserving the full amount means the vector never reallocates while children are added,
        // so `slot` stays valid. When a sibling has used the vector before, its capacity is
        // normally still there.
        scratch.reserve(gathered);
        bool own_block = false;
        Step step = Step::more;
        while (step == Step::more) {
            T* slot;
            if (own_block) {
                slot = &out.emplace_back();
            } else if (scratch.size() < gathered) {
                slot = &scratch.emplace_back();
            } else {
                // At the 17th child the 16 gathered ones move into a block with room for 32, and
                // reading goes on in that block.
                out.reserve(2 * gathered);
                for (auto& x : scratch)
                    out.emplace_back(std::move(x));
                scratch.clear();
                own_block = true;
                slot = &out.emplace_back();
            }
            // Reading the child touches only its own children, so `slot` stays valid.
            step = one(*slot);
        }
        // A partly filled `out` is left as it is, since a failed parse never returns the tree.
        if (step == Step::failed)
            return false;
        if (own_block) {
            out.shrink_to_fit();
        } else {
            // Callers deal with empty containers first, so there is at least one child here;
            // [1,2,3] gets a block of exactly three.
            out.reserve(scratch.size());
            for (auto& x : scratch)
                out.emplace_back(std::move(x));
        }
        // Destroys the moved-from elements but keeps the capacity for the next container at this
        // depth.
        scratch.clear();
        return true;
    }

    bool array(Value& out, std::size_t depth) {
        if (!enter(depth))
            return false;
        out.kind = Kind::Array;
        if (c_.accept(']'))
            return true;
        // Taken out of the table, which deeper levels may grow.
        std::vector<Value> scratch = std::move(scratch_items_[depth]);
        const bool ok = children(out.items, scratch, [&](Value& item) {
            if (!value(item, depth + 1))
                return Step::failed;
            // After a comma another value must start, so "[1,]" fails at the bracket with
            // "expected a value".
            if (c_.accept(','))
                return Step::more;
            if (c_.accept(']'))
                return Step::closed;
            c_.fail(fmt::format("{}; expected ',' or ']' in an array", c_.shown()));
            return Step::failed;
        });
        // Indexed afresh, since deeper levels may have reallocated the table. Putting the vector
        // back is what lets the next sibling reuse its memory.
        scratch_items_[depth] = std::move(scratch);
        return ok;
    }

    // Works like array(), with a name and a colon before each value. Repeated names are kept as
    // separate members in text order; it is up to the readers to choose or refuse.
    bool object(Value& out, std::size_t depth) {
        if (!enter(depth))
            return false;
        out.kind = Kind::Object;
        if (c_.accept('}'))
            return true;
        std::vector<Member> scratch = std::move(scratch_members_[depth]);
        const bool ok = children(out.members, scratch, [&](Member& m) {
            // Also catches a trailing comma: in {"a":1,} the closing brace stands where a name
            // must be.
            if (c_.peek() != '"') {
                c_.fail(fmt::format("{}; expected a member name in quotes", c_.shown()));
                return Step::failed;
            }
            if (!string(m.first))
                return Step::failed;
            // Reading a string stops right after the closing quote, so space before the colon has
            // to be skipped here.
            c_.skip_space();
            if (!c_.accept(':')) {
                c_.fail(fmt::format("{}; expected ':' after a member name", c_.shown()));
                return Step::failed;
            }
            if (!value(m.second, depth + 1))
                return Step::failed;
            if (c_.accept(','))
                return Step::more;
            if (c_.accept('}'))
                return Step::closed;
            c_.fail(fmt::format("{}; expected ',' or '}}' in an object", c_.shown()));
            return Step::failed;
        });
        scratch_members_[depth] = std::move(scratch);
        return ok;
    }

    Cursor c_;
    std::size_t size_;
    std::string buffer_; // decoded strings with escapes, reused
    // Indexed by depth and reused between siblings; the entry is empty while a container at that
    // depth is being read.
    std::vector<std::vector<Value>> scratch_items_;
    std::vector<std::vector<Member>> scratch_members_;
};

} // namespace

Result<Value> parse(std::string_view text) {
    return Builder(text).run();
}

std::string_view describe(const Value& v) {
    switch (v.kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "a boolean";
    case Kind::Number:
        // Follows the spelling, so 1.0 is described as "a number".
        return v.integral ? "an integer" : "a number";
    case Kind::String:
        return "a string";
    case Kind::Array:
        return "an array";
    case Kind::Object:
        return "an object";
    }
    return "a value";
}

// Scalars are shown with their content, the rest only by kind. Reading true as a double gives
// "invalid type: a boolean `true`, expected a number".
Error type_error(const Value& got, std::string_view expected) {
    if (got.kind == Kind::Number || got.kind == Kind::Bool) {
        std::string shown =
            got.kind == Kind::Bool ? (got.boolean ? "true" : "false") : got.text.str();
        return Error{
            fmt::format("invalid type: {} `{}`, expected {}", describe(got), shown, expected)};
    }
    if (got.kind == Kind::String) {
        // Quoting escapes control characters, so a string with line breaks still makes a one-line
        // message.
        return Error{
            fmt::format("invalid type: string {}, expected {}", quote(got.text), expected)};
    }
    return Error{fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}

// Takes integers as well, since only the kind is tested and not the `integral` flag.
Result<double> Read<double>::from(const Value& v) {
    if (v.kind != Kind::Number)
        return std::unexpected(type_error(v, "a number"));
    double d = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(Error{fmt::format("number `{}` is out of range", v.text)});
    }
    if (ec != std::errc() || p != v.text.data() + v.text.size()) {
        return std::unexpected(Error{fmt::format("invalid number `{}`", v.text)});
    }
    return d;
}

namespace detail {

// Needs an integral spelling, so 1.0 and 1e3 are type errors even though they are whole. With lo
// -128 and hi 127, 200 is an invalid value instead.
Result<std::int64_t> read_signed(const Value& v, std::int64_t lo, std::int64_t hi,
                                 std::string_view type) {
    if (v.kind != Kind::Number || !v.integral) {
        return std::unexpected(type_error(v, fmt::format("{} (a whole number)", type)));
    }
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    // The error code is tested before the range, because n keeps its 0 when the text does not fit
    // in 64 bits.
    if (ec != std::errc() || p != v.text.data() + v.text.size() || n < lo || n > hi) {
        return std::unexpected(
            Error{fmt::format("invalid value: integer `{}`, expected {}", v.text, type)});
    }
    return n;
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t hi, std::string_view type) {
    if (v.kind != Kind::Number || !v.integral) {
        return std::unexpected(type_error(v, fmt::format("{} (a whole number)", type)));
    }
    std::uint64_t n = 0;
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    bool negative = first != last && *first == '-';
    // A leading minus is marked as a failure without parsing, which leaves "-0" to be let through
    // next.
    auto [p, ec] = negative ? std::from_chars_result{first, std::errc::invalid_argument}
                            : std::from_chars(first, last, n);
    // The parser refuses leading zeros, so this is the only negative spelling of an integer that
    // equals an unsigned value.
    if (negative && v.text == "-0")
        return std::uint64_t{0};
    if (ec != std::errc() || p != last || n > hi) {
        return std::unexpected(
            Error{fmt::format("invalid value: integer `{}`, expected {}", v.text, type)});
    }
    return n;
}

} // namespace detail

// The record refers to `v` instead of copying it, so `v` has to outlive the record and the
// pointers that member() returns.
Result<Record> Record::of(const Value& v, std::string_view what) {
    if (v.kind != Kind::Object)
        return std::unexpected(type_error(v, what));
    return Record(v);
}

// Also accepts an array whose items stand for the fields in order, if their number lies within
// `items`. Any other kind goes through the object form and gets its errors.
Result<Record> Record::of(const Value& v, std::string_view what, Items items) {
    if (v.kind != Kind::Array)
        return of(v, what);
    const std::size_t n = v.items.size();
    if (n >= items.min && n <= items.max)
        return Record(v);
    std::string accepted;
    // The order of these tests matters. 3 to 3 reads "3", 0 to 1 reads "at most 1" and not "0 or
    // 1", 2 to 3 reads "2 or 3", and 2 to 5 reads "2 to 5".
    if (items.min == items.max)
        accepted = fmt::format("{}", items.max);
    else if (items.min == 0)
        accepted = fmt::format("at most {}", items.max);
    else if (items.min + 1 == items.max)
        accepted = fmt::format("{} or {}", items.min, items.max);
    else
        accepted = fmt::format("{} to {}", items.min, items.max);
    return std::unexpected(
        Error{fmt::format("invalid length {}, expected {} with {} elements", n, what, accepted)});
}

// For an array the name is ignored and each call takes the next item, so callers must ask for the
// fields in their declared order, once each. Items left off the end come back as nullptr, like
// absent members.
const Value* Record::member(std::string_view name) {
    if (value_->kind == Kind::Array) {
        const std::size_t i = next_item_++;
        return i < value_->items.size() ? &value_->items[i] : nullptr;
    }
    const Value* found = nullptr;
    for (const auto& [k, v] : value_->members) {
        if (k != name)
            continue;
        // The scan goes on after a match just to find this case. The duplicate is reported through
        // fail, and the first value is still returned.
        if (found) {
            fail(Error{fmt::format("duplicate field `{}`", name)});
            return found;
        }
        found = &v;
    }
    return found;
}

// ---------------------------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
    return utf8::well_formed_prefix(s) == s.size();
}

namespace {

// Appends `s` quoted; with `Check`, also tells whether `s` is valid UTF-8, in the same pass.
template <bool Check> bool quote_into(std::string& out, std::string_view s) {
    // Bytes that need no escape are copied in runs, and ill-formed bytes are copied unchanged too:
    // with `Check` the result reports them, it does not repair them.
    bool valid = true;
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Runs that need no escape are skipped eight bytes at a time.
        while (s.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // Non-ASCII bytes stop the fast loop only when they have to be checked; otherwise they
            // are skipped like plain text.
            if (has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | has_less_than_space(w) |
                (Check ? w & highs : 0))
                break;
            i += 8;
        }
        if (i == s.size())
            break;
        auto c = static_cast<unsigned char>(s[i]);
        if (Check && c >= 0x80) {
            const auto* at = reinterpret_cast<const unsigned char*>(s.data()) + i;
            const std::size_t len = utf8::sequence(at, at + (s.size() - i));
            if (len == 0)
                valid = false;
            else
                i += len - 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Flushes the bytes before the escape and restarts the run after it, so the raw character
        // is never copied.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
    return valid;
}

} // namespace

void append_quoted(std::string& out, std::string_view s) {
    quote_into<false>(out, s);
}

std::string quote(std::string_view s) {
    std::string out;
    // Room for the text and its two quotes; only escapes make it grow further.
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

// Writes the comma a new item needs. first_ holds one flag per open container, set until its first
// item. In {"a":1,"b":2} the key a clears the flag, the 1 is let through by after_key_, and the
// key b gets the comma. At top level the stack is empty and nothing is written.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_.push_back(',');
        first_.back() = 0;
    }
}

Writer& Writer::begin_object() {
    // Has to run before the push, because it is the enclosing container's flag that decides on the
    // comma.
    before_value();
    out_.push_back('{');
    first_.push_back(1);
    return *this;
}
Writer& Writer::end_object() {
    // Needs a matching begin_object still open, as it removes that container's flag. The container
    // itself was already counted as an item by its parent when it began.
    out_.push_back('}');
    first_.pop_back();
    return *this;
}
Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(1);
    return *this;
}
Writer& Writer::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}
Writer& Writer::key(std::string_view k) {
    before_value();
    // quote_into stands first in the && so that it runs even when all_utf8_ is already false; the
    // other way round the key would not be written.
    all_utf8_ = quote_into<true>(out_, k) && all_utf8_;
    out_.push_back(':');
    // The value that follows must not get a comma, so exactly one value has to come after each
    // key.
    after_key_ = true;
    return *this;
}
Writer& Writer::string(std::string_view s) {
    before_value();
    // As in key(), the writing call must come first in the &&.
    all_utf8_ = quote_into<true>(out_, s) && all_utf8_;
    return *this;
}
Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}
Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}
Writer& Writer::number(std::int64_t n) {
    before_value();
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters, and to_chars adds no
    // terminator.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, p);
    return *this;
}
Writer& Writer::number(std::uint64_t n) {
    before_value();
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, p);
    return *this;
}
// JSON has no infinity or NaN, so those become null; null() does its own comma handling, which is
// why the test precedes before_value.
Writer& Writer::number(double d) {
    if (!std::isfinite(d))
        return null();
    before_value();
    char buf[64];
    // Gives the shortest text that reads back as the same double.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(p - buf));
    out_ += text;
    // Keeps a double recognisable as one: 5 is written as 5.0, which the parser does not mark
    // integral. Text such as 1e+20 already shows it and is left alone.
    if (text.find_first_of(".e") == std::string_view::npos)
        out_ += ".0";
    return *this;
}
// `json` must be one complete value: it is copied as it is and does not affect all_utf8_.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}
Writer& Writer::value(const Value& v) {
    switch (v.kind) {
    case Kind::Null:
        return null();
    case Kind::Bool:
        return boolean(v.boolean);
    case Kind::Number:
        // Writes the stored spelling, so a parsed number comes out digit for digit.
        return raw(v.text);
    case Kind::String:
        return string(v.text);
    case Kind::Array:
        begin_array();
        for (const auto& item : v.items)
            value(item);
        return end_array();
    case Kind::Object:
        begin_object();
        // Members keep their order, and repeated names are written again as they were read.
        for (const auto& [k, item] : v.members) {
            key(k);
            value(item);
        }
        return end_object();
    }
    return *this;
}

std::string compact(const Value& v) {
    Writer w;
    w.value(v);
    return w.take();
}

} // namespace qv_core::json
