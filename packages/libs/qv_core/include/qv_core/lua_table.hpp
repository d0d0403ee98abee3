#pragma once
// The Lua data of a saved-variables file, and its reader.
//
// A value is a string, a double, a boolean or a table; Lua's nil is an absent value
// (std::optional<LuaValue>). A table is an insertion-ordered hash map: iteration follows the
// order in which keys were first inserted, lookups go through a keyed hash index. The reader
// reads constant data only (assignments of strings, numbers, booleans, nil and table
// constructors) and never runs anything.
//
// Files run to tens of megabytes, so the tree is kept small: a key or a value is 16 bytes
// (text of up to 14 bytes inline, longer text on the heap), a table one pointer to a block of
// exactly its entries.
#include "qv_core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_core::lua_table {

class LuaTable;
class LuaValue;
class Parser;
struct LuaEntry;

namespace detail {

// The storage shared by keys and values: 15 bytes of payload and a tag byte.
class Cell {
public:
    enum Tag : unsigned char { kInline, kHeap, kNum, kBool, kTable };
    static constexpr std::size_t kInlineMax = 14;

    Cell() noexcept { set_bool(false); }
    explicit Cell(std::string_view s) { set_text(s); }
    explicit Cell(double x) noexcept {
        std::memcpy(raw_, &x, sizeof x);
        tag_ = kNum;
    }
    explicit Cell(bool b) noexcept { set_bool(b); }
    explicit Cell(LuaTable&& t) noexcept;
    Cell(const Cell& o);
    Cell(Cell&& o) noexcept { take(o); }
    Cell& operator=(const Cell& o);
    Cell& operator=(Cell&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~Cell() { release(); }

    Tag tag() const { return static_cast<Tag>(tag_); }
    bool is_text() const { return tag_ <= kHeap; }
    std::string_view text() const {
        if (tag_ == kInline)
            return {reinterpret_cast<const char*>(raw_), raw_[kInlineMax]};
        const char* p;
        std::memcpy(&p, raw_, sizeof p);
        std::uint64_t n = 0;
        std::memcpy(&n, raw_ + 8, 6);
        return {p, static_cast<std::size_t>(n)};
    }
    double num() const {
        double x;
        std::memcpy(&x, raw_, sizeof x);
        return x;
    }
    bool boolean() const { return raw_[0] != 0; }
    std::optional<std::string_view> maybe_text() const {
        if (is_text())
            return text();
        return std::nullopt;
    }
    std::optional<double> maybe_num() const {
        if (tag_ == kNum)
            return num();
        return std::nullopt;
    }
    std::optional<bool> maybe_bool() const {
        if (tag_ == kBool)
            return boolean();
        return std::nullopt;
    }
    // For two inline texts: inline text is zero-padded, so its 15 bytes (length included)
    // compare whole.
    bool same_bytes(const Cell& o) const { return std::memcmp(raw_, o.raw_, sizeof raw_) == 0; }
    const LuaTable* table() const;
    LuaTable* table();

private:
    void set_bool(bool b) noexcept {
        raw_[0] = b ? 1 : 0;
        tag_ = kBool;
    }
    void set_text(std::string_view s);
    void take(Cell& o) noexcept;
    void release() noexcept {
        if (tag_ == kHeap || tag_ == kTable)
            release_slow();
    }
    void release_slow() noexcept;

    alignas(8) unsigned char raw_[15];
    unsigned char tag_;
};

} // namespace detail

class LuaKey {
public:
    enum class Kind : std::uint8_t { Str, Num, Bool };

    LuaKey(std::string_view s) : c_(s) {}
    LuaKey(const std::string& s) : c_(std::string_view(s)) {}
    LuaKey(const char* s) : c_(std::string_view(s)) {}
    LuaKey(double x) : c_(x) {}
    LuaKey(int x) : c_(static_cast<double>(x)) {}
    LuaKey(bool b) : c_(b) {}

    // A string key holding its own copy of the text.
    static LuaKey from(std::string_view text) { return LuaKey(text); }

    Kind kind() const {
        return c_.is_text() ? Kind::Str : c_.tag() == detail::Cell::kNum ? Kind::Num : Kind::Bool;
    }
    std::optional<std::string_view> as_str() const { return c_.maybe_text(); }
    std::optional<double> as_num() const { return c_.maybe_num(); }
    std::optional<bool> as_bool() const { return c_.maybe_bool(); }

    // Kinds never mix; numbers are equal as doubles (0.0 == -0.0), and every NaN equals every
    // other NaN.
    friend bool operator==(const LuaKey& a, const LuaKey& b) {
        const auto tag = a.c_.tag();
        if (tag != b.c_.tag())
            return false;
        if (tag == detail::Cell::kInline)
            return a.c_.same_bytes(b.c_);
        if (tag == detail::Cell::kHeap)
            return a.c_.text() == b.c_.text();
        if (a.c_.tag() == detail::Cell::kBool)
            return a.c_.boolean() == b.c_.boolean();
        const double x = a.c_.num(), y = b.c_.num();
        return x == y || (x != x && y != y);
    }

    // Keyed hash of the bytes that define the key (equal keys, equal bytes).
    std::uint64_t hash() const;

private:
    friend class LuaTable;
    friend class Parser;
    explicit LuaKey(detail::Cell&& c) noexcept : c_(std::move(c)) {}
    detail::Cell c_;
};

class LuaTable {
public:
    LuaTable() = default;
    ~LuaTable() { destroy(); }
    LuaTable(const LuaTable&);
    LuaTable(LuaTable&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    LuaTable& operator=(const LuaTable&);
    LuaTable& operator=(LuaTable&& o) noexcept {
        if (this != &o) {
            destroy();
            b_ = std::exchange(o.b_, nullptr);
        }
        return *this;
    }

    // The stored value, or nullptr when the key is absent. The pointer stays valid until the
    // table is changed.
    const LuaValue* get(const LuaKey& key) const;
    const LuaValue* get(std::string_view name) const;
    const LuaValue* get(const char* name) const { return get(std::string_view(name)); }
    LuaValue* get(const LuaKey& key) {
        return const_cast<LuaValue*>(std::as_const(*this).get(key));
    }
    LuaValue* get(std::string_view name) {
        return const_cast<LuaValue*>(std::as_const(*this).get(name));
    }
    LuaValue* get(const char* name) { return get(std::string_view(name)); }
    bool has(std::string_view name) const { return get(name) != nullptr; }
    // A whole number under the string key `name`, saturated to the 32-bit range (infinities
    // included); nothing for a fraction, NaN, or a value that is not a number.
    std::optional<std::int32_t> int32(std::string_view name) const;
    // The text under the string key `name` when it is a string; numbers are not turned into text.
    std::optional<std::string_view> str(std::string_view name) const;

    // No value: remove the key (later entries keep their order). A value: replace in place when
    // the key is present (keeping the stored key and its position), else append.
    void set(LuaKey key, std::optional<LuaValue> value);

    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Visits every entry in order, `each(key, value)`, dropping each value right after its visit
    // and leaving the table empty: for a large table read once, whose parts can go as soon as
    // they have been turned into something else.
    template <class F> void drain(F&& each);

    class const_iterator;
    const_iterator begin() const;
    const_iterator end() const;

    // Tables up to this size are searched in order, larger ones through a hash index.
    static constexpr std::size_t kLinear = 16;

private:
    friend class Parser;
    struct Index;
    struct Block;

    // Moves the entries in; their keys are distinct.
    static LuaTable from_entries(LuaEntry* first, std::size_t count);

    std::size_t count() const; // entries in the block, dead ones included
    LuaEntry* entries() const;
    bool dead(std::size_t pos) const;
    std::size_t find(const LuaKey& key, std::uint64_t hash) const;
    void append(LuaKey&& key, LuaValue&& value, std::uint64_t hash);
    void remove_at(std::size_t pos, std::uint64_t hash);
    void reserve(std::size_t cap);
    void build_index();
    void compact();
    void destroy() noexcept;

    Block* b_ = nullptr; // nullptr for the empty table
};

class LuaValue {
public:
    enum class Kind : std::uint8_t { Str, Num, Bool, Table };

    LuaValue(std::string_view s) : c_(s) {}
    LuaValue(const std::string& s) : c_(std::string_view(s)) {}
    LuaValue(const char* s) : c_(std::string_view(s)) {}
    LuaValue(double x) : c_(x) {}
    LuaValue(int x) : c_(static_cast<double>(x)) {}
    LuaValue(bool b) : c_(b) {}
    LuaValue(LuaTable t) : c_(std::move(t)) {}

    Kind kind() const {
        switch (c_.tag()) {
        case detail::Cell::kNum:
            return Kind::Num;
        case detail::Cell::kBool:
            return Kind::Bool;
        case detail::Cell::kTable:
            return Kind::Table;
        default:
            return Kind::Str;
        }
    }
    std::optional<std::string_view> as_str() const { return c_.maybe_text(); }
    std::optional<double> as_num() const { return c_.maybe_num(); }
    std::optional<bool> as_bool() const { return c_.maybe_bool(); }
    const LuaTable* as_table() const {
        return c_.tag() == detail::Cell::kTable ? c_.table() : nullptr;
    }
    LuaTable* as_table() { return c_.tag() == detail::Cell::kTable ? c_.table() : nullptr; }

private:
    friend class Parser;
    explicit LuaValue(detail::Cell&& c) noexcept : c_(std::move(c)) {}
    detail::Cell c_;
};

struct LuaEntry {
    LuaKey key;
    LuaValue value;
};

class LuaTable::const_iterator {
public:
    using value_type = LuaEntry;
    using reference = const LuaEntry&;
    using pointer = const LuaEntry*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return t_->entries()[pos_]; }
    pointer operator->() const { return &t_->entries()[pos_]; }
    const_iterator& operator++() {
        ++pos_;
        skip();
        return *this;
    }
    const_iterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
        return a.pos_ == b.pos_;
    }

private:
    friend class LuaTable;
    const_iterator(const LuaTable* t, std::size_t pos) : t_(t), pos_(pos) { skip(); }
    void skip() {
        while (pos_ < t_->count() && t_->dead(pos_))
            ++pos_;
    }
    const LuaTable* t_ = nullptr;
    std::size_t pos_ = 0;
};

// The head of a table's storage: 8 bytes, since most tables of a file are small. A block with
// room for more than kLinear entries also keeps the pointer to its index (null until the table
// outgrows kLinear) between the head and the entries.
struct LuaTable::Block {
    std::uint32_t size = 0; // entries made, dead ones included
    std::uint32_t cap = 0;

    static constexpr std::size_t bytes_for(std::size_t cap) {
        return sizeof(Block) + (cap > kLinear ? sizeof(Index*) : 0) + cap * sizeof(LuaEntry);
    }
    Index* index() const {
        return cap > kLinear ? *reinterpret_cast<Index* const*>(this + 1) : nullptr;
    }
    // Only for a block with room for more than kLinear entries.
    Index*& index_slot() { return *reinterpret_cast<Index**>(this + 1); }
    LuaEntry* entries() {
        return reinterpret_cast<LuaEntry*>(reinterpret_cast<char*>(this + 1) +
                                           (cap > kLinear ? sizeof(Index*) : 0));
    }
};

inline std::size_t LuaTable::count() const {
    return b_ ? b_->size : 0;
}
inline LuaEntry* LuaTable::entries() const {
    return b_ ? b_->entries() : nullptr;
}

template <class F> void LuaTable::drain(F&& each) {
    for (std::size_t i = 0; i < count(); ++i) {
        if (dead(i))
            continue;
        LuaEntry& e = entries()[i];
        each(std::as_const(e.key), std::as_const(e.value));
        e.value = LuaValue(false);
    }
    destroy();
}

namespace detail {
inline Cell::Cell(LuaTable&& t) noexcept {
    new (raw_) LuaTable(std::move(t));
    tag_ = kTable;
}

inline const LuaTable* Cell::table() const {
    return std::launder(reinterpret_cast<const LuaTable*>(raw_));
}
inline LuaTable* Cell::table() {
    return std::launder(reinterpret_cast<LuaTable*>(raw_));
}

inline void Cell::take(Cell& o) noexcept {
    if (o.tag_ == kTable) {
        new (raw_) LuaTable(std::move(*o.table()));
        o.table()->~LuaTable();
    } else {
        std::memcpy(raw_, o.raw_, sizeof raw_);
    }
    tag_ = o.tag_;
    o.set_bool(false);
}
} // namespace detail

// The variables of a file in the order of their first assignment; a name assigned nil stays,
// with no value.
class NameMap {
public:
    using Entry = std::pair<std::string, std::optional<LuaValue>>;

    // The entry's value (which may be absent), or nullptr when the name was never assigned.
    const std::optional<LuaValue>* get(std::string_view name) const;
    std::optional<LuaValue>* get(std::string_view name) {
        return const_cast<std::optional<LuaValue>*>(std::as_const(*this).get(name));
    }
    bool contains(std::string_view name) const { return get(name) != nullptr; }
    // Replace in place when the name is there, else append.
    void assign(std::string name, std::optional<LuaValue> value);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.cbegin(); }
    auto end() const { return entries_.cend(); }

private:
    std::vector<Entry> entries_;
    LuaTable positions_; // name -> position in entries_
};

// Each byte becomes the character of the same code, as UTF-8.
std::string latin1(std::string_view bytes);

// Tables (and bracketed keys) nested deeper than this are refused, to keep the reader's
// recursion far from the end of any thread's stack.
inline constexpr std::size_t kMaxDepth = 200;

// The reader's cursor over the bytes of one file. Errors are located ("{source}:{line}:{col}:
// Lua: {msg}", the column in bytes), and reading stops at the first one.
class Parser {
public:
    Parser(std::string_view bytes, std::string_view source) : bytes_(bytes), source_(source) {}

    std::size_t position() const { return pos_; }
    void set_position(std::size_t p) { pos_ = p; }

    // Whitespace, byte-order marks, line and long comments.
    std::expected<void, TallowError> ws() {
        // Most calls find a token at once, or after one space.
        if (pos_ < bytes_.size()) {
            auto c = static_cast<unsigned char>(bytes_[pos_]);
            if (c == ' ' && pos_ + 1 < bytes_.size())
                c = static_cast<unsigned char>(bytes_[++pos_]);
            if (c > ' ' && c != '-' && c != 0xEF)
                return {};
        }
        return skip_ws();
    }
    // With the position just past a long-bracket opener of `level` '=' signs: the body's bytes.
    std::expected<std::string_view, TallowError> long_body_bytes(std::size_t level);
    // Moves past `w` when it stands at the position and no identifier byte follows.
    bool word(std::string_view w);
    TallowError fail(std::string_view msg) const;

    // One value; nothing for nil. Does not skip whitespace after it.
    std::expected<std::optional<LuaValue>, TallowError> value();
    std::expected<double, TallowError> number();
    // UTF-8 with one U+FFFD for each maximal ill-formed subsequence.
    static std::string decode(std::string_view bytes);

private:
    friend std::expected<NameMap, TallowError> parse_assignments(std::string_view,
                                                                 std::string_view);
    friend std::expected<NameMap, TallowError> consume_assignments(std::string&&, std::string_view);
    static std::expected<NameMap, TallowError> statements(Parser& p);
    // Where nothing before the position is read again: with `consume_`, gives the pages of the
    // bytes read so far back to the system, keeping the line count of what it gave back.
    void consumed() {
        if (consume_ && pos_ - released_ >= kReleaseStep)
            release_behind();
    }
    void release_behind();
    std::expected<void, TallowError> skip_ws();
    static detail::Cell decode_cell(std::string_view bytes);
    std::expected<detail::Cell, TallowError> quoted();
    std::expected<detail::Cell, TallowError> long_string();
    std::expected<LuaTable, TallowError> table();

    static constexpr std::size_t kReleaseStep = std::size_t{256} << 10;

    std::string_view bytes_;
    std::string_view source_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool consume_ = false;
    std::size_t released_ = 0;       // bytes before this offset are gone
    std::size_t released_lines_ = 0; // line breaks among them
    std::size_t released_last_break_ = static_cast<std::size_t>(-1); // the last of them
    // The entries of the small tables being built, innermost last (see table()).
    std::vector<LuaEntry> building_;
};

// Reads a whole saved-variables file. No partial result on error.
std::expected<NameMap, TallowError> parse_assignments(std::string_view bytes,
                                                      std::string_view source_name);
// The same, taking the bytes over: the memory of what has been read is given back while the tree
// grows, so a large file and its tree are not both held whole.
std::expected<NameMap, TallowError> consume_assignments(std::string&& bytes,
                                                        std::string_view source_name);

} // namespace qv_core::lua_table
