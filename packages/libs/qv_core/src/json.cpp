#include "qv_core/json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace qv_core::json {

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

// Builds a Value tree from nlohmann's SAX events, keeping duplicate members and number forms.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    std::string error;

    bool null() override { return put(Value{}); }
    bool boolean(bool b) override {
        Value v;
        v.kind = Kind::Bool;
        v.boolean = b;
        return put(std::move(v));
    }
    bool number_integer(number_integer_t n) override { return integer(std::to_string(n)); }
    bool number_unsigned(number_unsigned_t n) override { return integer(std::to_string(n)); }
    bool number_float(number_float_t, const string_t& raw) override {
        Value v;
        v.kind = Kind::Number;
        v.text = raw;
        // nlohmann hands integers too large for 64 bits over as floats; they are still whole.
        v.integral = raw.find_first_of(".eE") == std::string::npos;
        return put(std::move(v));
    }
    bool string(string_t& s) override {
        Value v;
        v.kind = Kind::String;
        v.text = std::move(s);
        return put(std::move(v));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Kind::Object); }
    bool key(string_t& k) override {
        stack_.back()->members.emplace_back(std::move(k), Value{});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Kind::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // nlohmann's message is "[json.exception.parse_error.101] parse error at line 1, ...";
        // keep the part after the bracketed id.
        std::string what = ex.what();
        auto pos = what.find("] ");
        error = pos == std::string::npos ? what : what.substr(pos + 2);
        if (error.empty())
            error = fmt::format("invalid JSON at byte {}", position);
        return false;
    }

private:
    bool integer(std::string text) {
        Value v;
        v.kind = Kind::Number;
        v.text = std::move(text);
        v.integral = true;
        return put(std::move(v));
    }
    // Places a finished scalar (or a fresh container) where the parser is.
    Value* slot() {
        if (stack_.empty()) {
            started_ = true;
            return &root;
        }
        Value* top = stack_.back();
        if (top->kind == Kind::Array) {
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->members.back().second;
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Kind kind) {
        if (stack_.size() >= max_depth) {
            error = fmt::format("JSON nested more than {} levels deep", max_depth);
            return false;
        }
        Value* s = slot();
        s->kind = kind;
        stack_.push_back(s);
        return true;
    }
    std::vector<Value*> stack_;
    bool started_ = false;
};

} // namespace

Result<Value> parse(std::string_view text) {
    Builder b;
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                        nlohmann::json::input_format_t::json, true);
    if (!ok) {
        if (b.error.empty())
            b.error = "invalid JSON";
        return std::unexpected(Error{b.error});
    }
    return std::move(b.root);
}

std::string_view describe(const Value& v) {
    switch (v.kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "a boolean";
    case Kind::Number:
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

Error type_error(const Value& got, std::string_view expected) {
    if (got.kind == Kind::Number || got.kind == Kind::Bool) {
        std::string shown = got.kind == Kind::Bool ? (got.boolean ? "true" : "false") : got.text;
        return Error{
            fmt::format("invalid type: {} `{}`, expected {}", describe(got), shown, expected)};
    }
    if (got.kind == Kind::String) {
        return Error{
            fmt::format("invalid type: string {}, expected {}", quote(got.text), expected)};
    }
    return Error{fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}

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

Result<std::int64_t> read_signed(const Value& v, std::int64_t lo, std::int64_t hi,
                                 std::string_view type) {
    if (v.kind != Kind::Number || !v.integral) {
        return std::unexpected(type_error(v, fmt::format("{} (a whole number)", type)));
    }
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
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
    auto [p, ec] = negative ? std::from_chars_result{first, std::errc::invalid_argument}
                            : std::from_chars(first, last, n);
    if (negative && v.text == "-0")
        return std::uint64_t{0};
    if (ec != std::errc() || p != last || n > hi) {
        return std::unexpected(
            Error{fmt::format("invalid value: integer `{}`, expected {}", v.text, type)});
    }
    return n;
}

} // namespace detail

Result<Record> Record::of(const Value& v, std::string_view what) {
    if (v.kind != Kind::Object)
        return std::unexpected(type_error(v, what));
    return Record(v);
}

const Value* Record::member(std::string_view name) {
    const Value* found = nullptr;
    for (const auto& [k, v] : value_->members) {
        if (k != name)
            continue;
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
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
            return false;
        }
        i += len;
    }
    return true;
}

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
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
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_.push_back(',');
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}
Writer& Writer::end_object() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}
Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}
Writer& Writer::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}
Writer& Writer::key(std::string_view k) {
    before_value();
    append_quoted(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}
Writer& Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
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
Writer& Writer::number(double d) {
    if (!std::isfinite(d))
        return null();
    before_value();
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(p - buf));
    out_ += text;
    if (text.find_first_of(".e") == std::string_view::npos)
        out_ += ".0";
    return *this;
}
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
