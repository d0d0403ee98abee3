#pragma once
// The Lua data of a saved-variables file, and its reader.
//
// A value is a string, a double, a boolean or a table; Lua's nil is an absent value
// (std::optional<LuaValue>). A table is an insertion-ordered hash map: iteration follows the
// order in which keys were first inserted, lookups go through a keyed hash index. The reader
// reads constant data only (assignments of strings, numbers, booleans, nil and table
// constructors) and never runs anything.
#include "qv_core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv_core::lua_table {

class LuaKey {
public:
    enum class Kind : std::uint8_t { Str, Num, Bool };

    LuaKey(std::string s) : v_(std::move(s)) {}
    LuaKey(std::string_view s) : v_(std::string(s)) {}
    LuaKey(const char* s) : v_(std::string(s)) {}
    LuaKey(double x) : v_(x) {}
    LuaKey(int x) : v_(static_cast<double>(x)) {}
    LuaKey(bool b) : v_(b) {}

    // A string key holding its own copy of the text.
    static LuaKey from(std::string_view text) { return LuaKey(text); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const std::string* as_str() const { return std::get_if<std::string>(&v_); }
    std::optional<double> as_num() const;
    std::optional<bool> as_bool() const;

    // Kinds never mix; numbers are equal as doubles (0.0 == -0.0), and every NaN equals every
    // other NaN.
    friend bool operator==(const LuaKey& a, const LuaKey& b);

    // Keyed hash of the bytes that define the key (equal keys, equal bytes).
    std::uint64_t hash() const;

private:
    std::variant<std::string, double, bool> v_;
};

class LuaValue;
struct LuaEntry;

class LuaTable {
public:
    LuaTable();
    ~LuaTable();
    LuaTable(const LuaTable&);
    LuaTable(LuaTable&&) noexcept;
    LuaTable& operator=(const LuaTable&);
    LuaTable& operator=(LuaTable&&) noexcept;

    // The stored value, or nullptr when the key is absent. The pointer stays valid until the
    // table is changed.
    const LuaValue* get(const LuaKey& key) const;
    const LuaValue* get(std::string_view name) const;
    const LuaValue* get(const char* name) const { return get(std::string_view(name)); }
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

    class const_iterator;
    const_iterator begin() const;
    const_iterator end() const;

    // Tables up to this size are searched in order, larger ones through a hash index.
    static constexpr std::size_t kLinear = 8;

private:
    friend class Parser;
    struct Index;

    // Takes entries whose keys are distinct.
    explicit LuaTable(std::vector<LuaEntry>&& entries);

    std::size_t find(const LuaKey& key, std::uint64_t hash) const;
    void append(LuaKey&& key, LuaValue&& value, std::uint64_t hash);
    void remove_at(std::size_t pos, std::uint64_t hash);
    void build_index();
    void compact();
    bool dead(std::size_t pos) const;

    std::vector<LuaEntry> entries_;
    std::unique_ptr<Index> index_; // present once the table outgrew kLinear
};

class LuaValue {
public:
    enum class Kind : std::uint8_t { Str, Num, Bool, Table };

    LuaValue(std::string s) : v_(std::move(s)) {}
    LuaValue(std::string_view s) : v_(std::string(s)) {}
    LuaValue(const char* s) : v_(std::string(s)) {}
    LuaValue(double x) : v_(x) {}
    LuaValue(int x) : v_(static_cast<double>(x)) {}
    LuaValue(bool b) : v_(b) {}
    LuaValue(LuaTable t) : v_(std::move(t)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const std::string* as_str() const { return std::get_if<std::string>(&v_); }
    std::optional<double> as_num() const;
    std::optional<bool> as_bool() const;
    const LuaTable* as_table() const { return std::get_if<LuaTable>(&v_); }
    LuaTable* as_table() { return std::get_if<LuaTable>(&v_); }

    const std::variant<std::string, double, bool, LuaTable>& variant() const { return v_; }
    std::variant<std::string, double, bool, LuaTable>& variant() { return v_; }

private:
    std::variant<std::string, double, bool, LuaTable> v_;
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
    reference operator*() const { return t_->entries_[pos_]; }
    pointer operator->() const { return &t_->entries_[pos_]; }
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
        while (pos_ < t_->entries_.size() && t_->dead(pos_))
            ++pos_;
    }
    const LuaTable* t_ = nullptr;
    std::size_t pos_ = 0;
};

// The variables of a file in the order of their first assignment; a name assigned nil stays,
// with no value.
class NameMap {
public:
    using Entry = std::pair<std::string, std::optional<LuaValue>>;

    // The entry's value (which may be absent), or nullptr when the name was never assigned.
    const std::optional<LuaValue>* get(std::string_view name) const;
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
    std::expected<void, TallowError> ws();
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
    std::expected<std::string, TallowError> quoted();
    std::expected<std::string, TallowError> long_string();
    std::expected<LuaTable, TallowError> table();

    friend std::expected<NameMap, TallowError> parse_assignments(std::string_view,
                                                                 std::string_view);

    std::string_view bytes_;
    std::string_view source_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    // The entries of the small tables being built, innermost last (see table()).
    std::vector<LuaEntry> building_;
};

// Reads a whole saved-variables file. No partial result on error.
std::expected<NameMap, TallowError> parse_assignments(std::string_view bytes,
                                                      std::string_view source_name);

} // namespace qv_core::lua_table
