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

struct Value;
// One member of an object: its name and value.
struct Member;

namespace detail {
// The 13 bytes that a value's text and its children share. Text of up to 12 bytes stands in
// them with its length in the last byte; otherwise they hold a pointer, to the text (with its
// 32-bit length) or to the block of children, and the last byte says which. So a value whose
// bytes hold children reads as having no text, and the other way round.
struct Shared {
    static constexpr std::size_t size = 13;
    static constexpr unsigned char heap_text = 0x80, items = 0x81, members = 0x82;
    unsigned char raw[size];

    unsigned char tag() const { return raw[size - 1]; }
    void* pointer() const {
        void* p;
        std::memcpy(&p, raw, sizeof p);
        return p;
    }
    void hold(void* p, unsigned char what) {
        std::memcpy(raw, &p, sizeof p);
        raw[size - 1] = what;
    }
    void clear() noexcept { std::memset(raw, 0, size); }
    // Frees whatever the bytes hold and leaves them empty text.
    void release() noexcept {
        if (tag() == heap_text)
            ::operator delete(pointer());
        else if (tag() == items || tag() == members)
            release_children();
        clear();
    }
    void release_children() noexcept; // json.cpp, where Value and Member are complete
    void copy_from(const Shared& o);  // the same
};

// The head of a block of children; the entries follow it.
struct ChildBlock {
    std::uint32_t size;
    std::uint32_t cap;
};
} // namespace detail

// The text of a string or a number, or a member's name (see detail::Shared).
class Text {
public:
    static constexpr std::size_t inline_max = detail::Shared::size - 1;
    static constexpr std::size_t max_size = 0xffffffffu;

    Text() noexcept { b_.clear(); }
    Text(std::string_view s) { set(s); }
    Text(const std::string& s) { set(s); }
    Text(const char* s) { set(std::string_view(s)); }
    Text(const Text& o) { set(o.view()); }
    Text(Text&& o) noexcept {
        b_ = o.b_;
        o.b_.clear();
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
            b_.release();
            b_ = o.b_;
            o.b_.clear();
        }
        return *this;
    }
    Text& operator=(std::string_view s) {
        Text copy(s);
        return *this = std::move(copy);
    }
    ~Text() { b_.release(); }

    std::size_t size() const {
        const unsigned char tag = b_.tag();
        if (tag <= inline_max)
            return tag;
        if (tag != detail::Shared::heap_text)
            return 0;
        std::uint32_t n;
        std::memcpy(&n, b_.raw + 8, sizeof n);
        return n;
    }
    bool empty() const { return size() == 0; }
    const char* data() const {
        if (b_.tag() == detail::Shared::heap_text)
            return static_cast<const char*>(b_.pointer());
        return reinterpret_cast<const char*>(b_.raw);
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
    friend struct Value;
    void set(std::string_view s);

    detail::Shared b_;
};

// The children of an array (`Children<Value>`) or of an object (`Children<Member>`): one block
// of exactly the entries once the reading has closed the container, or nothing when there are
// none. They share their bytes with the value's text (see detail::Shared): adding a child drops
// any text, or children of the other kind, that the value held.
template <class T> class Children {
public:
    Children() noexcept { b_.clear(); }
    // Copied and dropped with the value that owns them.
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

    template <class... A> T& emplace_back(A&&... args) {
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
            b_.release();
        else if (mine() && mine()->size < mine()->cap)
            move_to(mine()->size);
    }

private:
    friend struct detail::Shared;
    using Block = detail::ChildBlock;
    static constexpr unsigned char my_tag =
        std::is_same_v<T, Member> ? detail::Shared::members : detail::Shared::items;

    Block* mine() const { return b_.tag() == my_tag ? static_cast<Block*>(b_.pointer()) : nullptr; }
    static T* entries(Block* b) { return reinterpret_cast<T*>(b + 1); }
    std::size_t capacity() const { return mine() ? mine()->cap : 0; }
    void grow_for_one() {
        if (size() == capacity())
            move_to(capacity() < 4 ? 4 : capacity() * 2);
    }
    // Entries hold no pointers into themselves, so a block moves whole: growing a large one
    // leaves the copying to the system's remapping, and shrinking ends in place.
    void move_to(std::size_t cap) {
        if (cap > 0xffffffffu)
            throw std::bad_alloc();
        Block* old = mine();
        if (!old)
            b_.release();
        void* moved = std::realloc(old, sizeof(Block) + cap * sizeof(T));
        if (!moved)
            throw std::bad_alloc();
        auto* b = static_cast<Block*>(moved);
        if (!old)
            b->size = 0;
        b->cap = static_cast<std::uint32_t>(cap);
        b_.hold(b, my_tag);
    }
    void destroy() noexcept {
        if (Block* b = mine()) {
            for (T& x : *this)
                x.~T();
            std::free(b);
        }
        b_.clear();
    }
    void copy_from(const Children& o) {
        reserve(o.size());
        for (const T& x : o) {
            new (end()) T(x);
            ++mine()->size;
        }
    }

    detail::Shared b_;
};

// A parsed value: 16 bytes, whatever its kind.
struct alignas(8) Value {
    // One set of bytes for either: for a string its decoded UTF-8 contents and for a number its
    // text as written; an array's items; an object's members in document order (duplicates kept).
    union {
        Text text{};
        Children<Value> items;
        Children<Member> members;
    };
    Kind kind = Kind::Null;
    bool boolean = false;
    // For a number: written without fraction or exponent.
    bool integral = false;

    Value() noexcept {}
    Value(const Value& o) : kind(o.kind), boolean(o.boolean), integral(o.integral) {
        text.b_.copy_from(o.text.b_);
    }
    Value(Value&& o) noexcept : kind(o.kind), boolean(o.boolean), integral(o.integral) {
        text.b_ = o.text.b_;
        o.text.b_.clear();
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
            text.b_.release();
            text.b_ = o.text.b_;
            o.text.b_.clear();
            kind = o.kind;
            boolean = o.boolean;
            integral = o.integral;
        }
        return *this;
    }
    ~Value() { text.b_.release(); }

    bool is_null() const { return kind == Kind::Null; }
    // The last member of that name, or nullptr.
    const Value* find(std::string_view name) const;
};

struct Member {
    Text first;
    Value second;
};

static_assert(sizeof(Value) == 16 && alignof(Value) == 8);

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
