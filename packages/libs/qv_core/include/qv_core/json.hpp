#pragma once
// The one JSON convention of the system.
//
// Reading: `parse` turns text into a `Value` that keeps what ordinary readers hide: every member
// of an object in document order (duplicates included) and whether a number was written as a
// whole integer. Records are then read through `Record`, which applies the reading rules:
// members in any order, unknown members skipped, a required member missing, given twice or of
// the wrong JSON type refuses the whole value, null is not absence, integers must be whole and
// within the field's width and sign. A record that allows it may also be given as an array of its
// field values in declared order. Objects read as maps let the later of two equal keys win.
//
// Writing: `Writer` produces the compact form (no whitespace, members in the order they are
// written, minimal escaping, everything else raw UTF-8); `write_map` sorts map keys in byte order.
#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv_core::json {

struct Error {
    std::string message;
    const std::string& text() const { return message; }
};

template <class T> using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// The text of a string or a number, or a member's name: up to 12 bytes inside, longer text on
// the heap. 13 bytes, so that a value with its kind and flags takes 16 before its children.
class Text {
public:
    static constexpr std::size_t inline_max = 12;
    static constexpr std::size_t max_size = 0xffffffffu;

    Text() noexcept { clear(); }
    Text(std::string_view s) { set(s); }
    Text(const std::string& s) { set(s); }
    Text(const char* s) { set(std::string_view(s)); }
    Text(const Text& o) { set(o.view()); }
    Text(Text&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.clear();
    }
    Text& operator=(const Text& o) {
        if (this != &o) {
            Text copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Text& operator=(Text&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.clear();
        }
        return *this;
    }
    Text& operator=(std::string_view s) {
        Text copy(s);
        return *this = std::move(copy);
    }
    ~Text() { release(); }

    std::size_t size() const {
        if (!on_heap())
            return raw_[inline_max];
        std::uint32_t n;
        std::memcpy(&n, raw_ + 8, sizeof n);
        return n;
    }
    bool empty() const { return size() == 0; }
    const char* data() const {
        if (!on_heap())
            return reinterpret_cast<const char*>(raw_);
        const char* p;
        std::memcpy(&p, raw_, sizeof p);
        return p;
    }
    char* data() { return const_cast<char*>(std::as_const(*this).data()); }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }
    char operator[](std::size_t i) const { return data()[i]; }
    std::string_view view() const { return {data(), size()}; }
    std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
        return view().substr(pos, n);
    }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }
    explicit operator std::string() const { return str(); }

    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
    friend auto operator<=>(const Text& a, const Text& b) { return a.view() <=> b.view(); }
    friend auto operator<=>(const Text& a, std::string_view b) { return a.view() <=> b; }

private:
    static constexpr unsigned char heap_flag = 0x80;
    bool on_heap() const { return raw_[inline_max] == heap_flag; }
    void clear() noexcept { std::memset(raw_, 0, sizeof raw_); }
    void set(std::string_view s);
    void release() noexcept {
        if (on_heap())
            ::operator delete(data());
    }

    // Inside: the bytes, then the length in the last byte. On the heap: the pointer, the 32-bit
    // length and the flag.
    unsigned char raw_[inline_max + 1];
};

struct Value;
// One member of an object: its name and value.
struct Member;

namespace detail {
// The head of a block of children; the entries follow it.
struct ChildBlock {
    static constexpr std::uint32_t members_bit = 0x80000000u;
    std::uint32_t size;
    std::uint32_t cap_and_kind; // the capacity, and `members_bit` for a block of members
    std::size_t cap() const { return cap_and_kind & ~members_bit; }
    bool of_members() const { return (cap_and_kind & members_bit) != 0; }
};
} // namespace detail

// The children of an array (`Children<Value>`) or of an object (`Children<Member>`): one block
// of exactly the entries once the reading has closed the container, or nothing when there are
// none. A value owns one block at most, which says what it holds; the other kind of children
// then reads as empty.
template <class T> class Children {
public:
    Children() noexcept = default;
    // Copied and dropped by the value that owns them.
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    std::size_t size() const { return mine() ? mine()->size : 0; }
    bool empty() const { return size() == 0; }
    T* begin() { return mine() ? entries(mine()) : nullptr; }
    T* end() { return begin() + size(); }
    const T* begin() const { return mine() ? entries(mine()) : nullptr; }
    const T* end() const { return begin() + size(); }
    T& operator[](std::size_t i) { return begin()[i]; }
    const T& operator[](std::size_t i) const { return begin()[i]; }
    T& front() { return *begin(); }
    const T& front() const { return *begin(); }
    T& back() { return end()[-1]; }
    const T& back() const { return end()[-1]; }

    template <class... A> T& emplace_back(A&&... args);
    void push_back(const T& x) { emplace_back(x); }
    void push_back(T&& x) { emplace_back(std::move(x)); }
    void resize(std::size_t n) {
        while (size() > n)
            pop_back();
        reserve(n);
        while (size() < n)
            emplace_back();
    }
    void pop_back() {
        back().~T();
        --mine()->size;
    }
    void clear() {
        while (!empty())
            pop_back();
    }
    void reserve(std::size_t n) {
        if (n > capacity())
            move_to(n);
    }
    void shrink_to_fit() {
        if (mine() && mine()->size == 0)
            destroy();
        else if (mine() && mine()->size < mine()->cap())
            move_to(mine()->size);
    }

private:
    friend struct Value;
    using Block = detail::ChildBlock;
    static constexpr bool of_members = std::is_same_v<T, Member>;

    Block* mine() const {
        auto* b = static_cast<Block*>(b_);
        return b && b->of_members() == of_members ? b : nullptr;
    }
    static T* entries(Block* b) { return reinterpret_cast<T*>(b + 1); }
    std::size_t capacity() const { return mine() ? mine()->cap() : 0; }
    void grow_for_one() {
        if (size() == capacity())
            move_to(capacity() < 4 ? 4 : capacity() * 2);
    }
    // Entries hold no pointers into themselves, so a block moves whole: growing a large one
    // leaves the copying to the system's remapping, and shrinking ends in place.
    void move_to(std::size_t cap);
    void destroy() noexcept {
        if (!mine())
            return;
        for (T& x : *this)
            x.~T();
        std::free(b_);
        b_ = nullptr;
    }
    void copy_from(const Children& o) {
        reserve(o.size());
        for (const T& x : o) {
            new (end()) T(x);
            ++mine()->size;
        }
    }

    void* b_ = nullptr;
};

// A parsed value: 24 bytes, whatever its kind.
struct Value {
    // For a string: its decoded UTF-8 contents. For a number: its text as written.
    Text text;
    Kind kind = Kind::Null;
    bool boolean = false;
    // For a number: written without fraction or exponent.
    bool integral = false;
    // One pointer for either: an array's items, or an object's members in document order
    // (duplicates kept).
    union {
        Children<Value> items{};
        Children<Member> members;
    };

    Value() noexcept {}
    Value(const Value& o);
    Value(Value&& o) noexcept
        : text(std::move(o.text)), kind(o.kind), boolean(o.boolean), integral(o.integral) {
        items.b_ = std::exchange(o.items.b_, nullptr);
    }
    Value& operator=(const Value& o) {
        if (this != &o) {
            Value copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            drop_children();
            text = std::move(o.text);
            kind = o.kind;
            boolean = o.boolean;
            integral = o.integral;
            items.b_ = std::exchange(o.items.b_, nullptr);
        }
        return *this;
    }
    ~Value() { drop_children(); }

    bool is_null() const { return kind == Kind::Null; }
    // The last member of that name, or nullptr.
    const Value* find(std::string_view name) const;

private:
    void drop_children() noexcept;
};

struct Member {
    Text first;
    Value second;
};

static_assert(sizeof(Value) == 24 && alignof(Value) == 8);

inline Value::Value(const Value& o)
    : text(o.text), kind(o.kind), boolean(o.boolean), integral(o.integral) {
    if (auto* b = static_cast<detail::ChildBlock*>(o.items.b_); b && b->of_members())
        members.copy_from(o.members);
    else if (b)
        items.copy_from(o.items);
}

inline void Value::drop_children() noexcept {
    if (auto* b = static_cast<detail::ChildBlock*>(items.b_); b && b->of_members())
        members.destroy();
    else if (b)
        items.destroy();
}

template <class T> template <class... A> T& Children<T>::emplace_back(A&&... args) {
    if (b_ && !mine())
        throw std::logic_error("a JSON value holds either items or members");
    if constexpr (sizeof...(A) == 0) {
        grow_for_one();
        new (end()) T();
    } else {
        // Made first: an argument may be one of the entries, which growing moves.
        T made(std::forward<A>(args)...);
        grow_for_one();
        new (end()) T(std::move(made));
    }
    ++mine()->size;
    return back();
}

template <class T> void Children<T>::move_to(std::size_t cap) {
    if (b_ && !mine())
        throw std::logic_error("a JSON value holds either items or members");
    if (cap > Block::members_bit - 1)
        throw std::bad_alloc();
    const bool fresh = b_ == nullptr;
    void* moved = std::realloc(b_, sizeof(Block) + cap * sizeof(T));
    if (!moved)
        throw std::bad_alloc();
    b_ = moved;
    auto* b = static_cast<Block*>(b_);
    if (fresh)
        b->size = 0;
    b->cap_and_kind = static_cast<std::uint32_t>(cap) | (of_members ? Block::members_bit : 0);
}

// Parses one JSON value; only whitespace may follow it. Strings must be valid UTF-8.
Result<Value> parse(std::string_view text);

// What a value is, for messages: "null", "a boolean", "an integer", "a number", "a string",
// "an array", "an object".
std::string_view describe(const Value& v);

// ---------------------------------------------------------------------------------------------
// Typed reading.

template <class T> struct Read; // Read<T>::from(const Value&) -> Result<T>

template <class T> Result<T> read(const Value& v) { return Read<T>::from(v); }

// Parse and read in one step.
template <class T> Result<T> read_text(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    return read<T>(*v);
}

// A record type opts in with `static Result<T> from_json(const Value&)`.
template <class T>
concept JsonRecord = requires(const Value& v) {
    { T::from_json(v) } -> std::same_as<Result<T>>;
};

template <JsonRecord T> struct Read<T> {
    static Result<T> from(const Value& v) { return T::from_json(v); }
};

Error type_error(const Value& got, std::string_view expected);

template <> struct Read<bool> {
    static Result<bool> from(const Value& v) {
        if (v.kind != Kind::Bool) return std::unexpected(type_error(v, "a boolean"));
        return v.boolean;
    }
};

template <> struct Read<std::string> {
    static Result<std::string> from(const Value& v) {
        if (v.kind != Kind::String) return std::unexpected(type_error(v, "a string"));
        return v.text.str();
    }
};

template <> struct Read<double> {
    static Result<double> from(const Value& v);
};

namespace detail {
// Reads a whole integer literal; refuses fractions, exponents and values outside [lo, hi].
Result<std::int64_t> read_signed(const Value& v, std::int64_t lo, std::int64_t hi,
                                 std::string_view type);
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t hi, std::string_view type);
template <class T> constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}
} // namespace detail

template <std::integral T>
    requires(!std::is_same_v<T, bool>)
struct Read<T> {
    static Result<T> from(const Value& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        } else {
            auto r = detail::read_signed(v, std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), detail::int_name<T>());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        }
    }
};

// null reads as none; anything else must read as T.
template <class T> struct Read<std::optional<T>> {
    static Result<std::optional<T>> from(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = read<T>(v);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};

template <class T> struct Read<std::vector<T>> {
    static Result<std::vector<T>> from(const Value& v) {
        if (v.kind != Kind::Array) return std::unexpected(type_error(v, "an array"));
        std::vector<T> out;
        out.reserve(v.items.size());
        for (const auto& item : v.items) {
            auto r = read<T>(item);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// An object read as a map: duplicate keys do not refuse it, the later entry wins.
template <class T> struct Read<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> from(const Value& v) {
        if (v.kind != Kind::Object) return std::unexpected(type_error(v, "a map"));
        std::map<std::string, T> out;
        for (const auto& [key, item] : v.members) {
            auto r = read<T>(item);
            if (!r) return std::unexpected(r.error());
            out.insert_or_assign(key.str(), std::move(*r));
        }
        return out;
    }
};

// The members of one JSON object read as a record.
//
//   auto rec = Record::of(v);                    // refuses a non-object
//   if (!rec) return unexpected(rec.error());
//   auto name = rec->required<std::string>("name");
//   auto tier = rec->with_default<Tier>("tier", Tier::Free);
//   if (auto e = rec->error()) return unexpected(*e);   // first failure of all the reads
//
// Each accessor records the first failure it meets and then returns a default value, so a
// reader can ask for every field and check once.
//
// A record read with `Items` also takes the array form: a JSON array of its field values in the
// order the reader asks for them. The array's length is checked once, here; fields past the end
// of a shorter array are absent (a default, or "missing field" for a required one).
//
//   auto rec = Record::of(v, "struct Account", {.min = 2, .max = 3}); // beta may be left out
class Record {
public:
    // How many items the array form may have.
    struct Items {
        std::size_t min;
        std::size_t max;
    };

    // Refuses anything but an object, "invalid type: …, expected {what}".
    static Result<Record> of(const Value& v, std::string_view what = "an object");
    // Also takes an array of `items.min` to `items.max` values; another length refuses with
    // "invalid length {n}, expected {what} with {min} to {max} elements" (or "with {n} elements",
    // "with {min} or {max} elements", "with at most {max} elements").
    static Result<Record> of(const Value& v, std::string_view what, Items items);

    // The member's value, or nullptr when absent; a member given twice is a failure. In the array
    // form: the next item, whatever `name` is.
    const Value* member(std::string_view name);

    template <class T> T required(std::string_view name) {
        const Value* v = member(name);
        if (!v) {
            if (!failed_) fail(Error{fmt::format("missing field `{}`", name)});
            return T{};
        }
        return take<T>(name, *v, T{});
    }

    // Absent gives the default; null is not absence (it must read as T).
    template <class T> T with_default(std::string_view name, T fallback) {
        const Value* v = member(name);
        if (!v) return fallback;
        return take<T>(name, *v, std::move(fallback));
    }

    // Records a failure found by the caller's own checks (the first one is kept).
    void fail(Error e) {
        if (!failed_) failed_ = std::move(e);
    }
    const std::optional<Error>& error() const { return failed_; }
    const Value& value() const { return *value_; }

private:
    explicit Record(const Value& v) : value_(&v) {}
    template <class T> T take(std::string_view name, const Value& v, T fallback) {
        auto r = read<T>(v);
        if (!r) {
            fail(Error{fmt::format("{} in field `{}`", r.error().message, name)});
            return fallback;
        }
        return std::move(*r);
    }
    const Value* value_;
    std::size_t next_item_ = 0; // the array form's next field
    std::optional<Error> failed_;
};

// The whole reading of a record of type `T`: `fields(rec, out)` takes each field of `out` through
// `rec`, in declared order; the first failure of all is the answer.
template <class T, class F>
Result<T> read_record(const Value& v, std::string_view what, Record::Items items, F&& fields) {
    auto rec = Record::of(v, what, items);
    if (!rec)
        return std::unexpected(rec.error());
    T out{};
    std::forward<F>(fields)(*rec, out);
    if (rec->error())
        return std::unexpected(*rec->error());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing.

bool valid_utf8(std::string_view s);

// Appends `s` as a JSON string: \" \\ \b \f \n \r \t escaped, other controls as \u00xx, everything
// else raw. `s` must be valid UTF-8 (check with valid_utf8 where it comes from outside).
void append_quoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// The compact writer. Separators are placed automatically.
class Writer {
public:
    Writer() = default;
    // The output begins with `start` as it is (a label in front of the value).
    explicit Writer(std::string start) : out_(std::move(start)) {}
    // Room for `n` bytes of output in all, for a writer that knows its size ahead.
    void reserve(std::size_t n) { out_.reserve(n); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& boolean(bool b);
    Writer& null();
    Writer& number(std::int64_t n);
    Writer& number(std::uint64_t n);
    Writer& number(double d); // shortest round-trip form; "1.0" for whole values; null if not finite
    template <std::integral T>
        requires(!std::is_same_v<T, bool>)
    Writer& number(T n) {
        if constexpr (std::is_signed_v<T>) return number(static_cast<std::int64_t>(n));
        else return number(static_cast<std::uint64_t>(n));
    }
    // An already encoded JSON value, inserted as it is.
    Writer& raw(std::string_view json);
    // An encoded JSON value that `fill(std::string& out)` appends straight onto the output, for
    // writers of large values that know their own encoding. When `fill` returns false, whatever it
    // appended is taken back and the writer is as it was before.
    template <class F> bool raw_from(F&& fill) {
        const std::size_t mark = out_.size();
        const bool after_key = after_key_;
        const char first = first_.empty() ? 0 : first_.back();
        before_value();
        if (fill(out_))
            return true;
        out_.resize(mark);
        after_key_ = after_key;
        if (!first_.empty())
            first_.back() = first;
        return false;
    }
    // A parsed value, members in their stored order.
    Writer& value(const Value& v);

    // Whether every key and string written so far was valid UTF-8 (others are written as they are
    // and make the output unusable).
    bool all_utf8() const { return all_utf8_; }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    std::string first_; // per open container: 1 while nothing is written in it yet
    bool after_key_ = false;
    bool all_utf8_ = true;
};

// Writes a map with its keys in ascending byte order (std::map's order for std::string).
template <class T, class F> void write_map(Writer& w, const std::map<std::string, T>& m, F&& each) {
    w.begin_object();
    for (const auto& [k, v] : m) {
        w.key(k);
        each(w, v);
    }
    w.end_object();
}

// The compact text of a parsed value.
std::string compact(const Value& v);

} // namespace qv_core::json

template <> struct fmt::formatter<qv_core::json::Text> : fmt::formatter<std::string_view> {
    template <class Context> auto format(const qv_core::json::Text& t, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.view(), ctx);
    }
};
