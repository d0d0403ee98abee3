#pragma once
// The tokens of JSON text, read one at a time with the rules and refusal texts of `json::parse`
// (which is built on it). For readers that fill their own structures straight from the text:
//
//   json::Cursor c(text);
//   if (!c.start() || !c.accept('{')) ...
//   std::string name; if (!c.string(name)) return c.error();   // at '"'
//
// Every method returns false on malformed input and records the first "parse error at line L,
// column C: ..." text; nothing is consumed past the fault.
#include "qv_core/json.hpp"

#include <string>
#include <string_view>

namespace qv_core::json {

class Cursor {
public:
    explicit Cursor(std::string_view text)
        : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_),
          end_(begin_ + text.size()) {}

    // Refuses a byte order mark and skips leading whitespace.
    bool start();

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }
    bool at_end() const { return p_ == end_; }
    // The next byte, or -1 at the end of the text.
    int peek() const { return p_ == end_ ? -1 : *p_; }
    // Consumes `c` and the whitespace after it when it is the next byte.
    bool accept(char c) {
        if (p_ == end_ || *p_ != static_cast<unsigned char>(c))
            return false;
        ++p_;
        skip_space();
        return true;
    }

    // At '"': the decoded contents (valid UTF-8, escapes and surrogate pairs resolved).
    bool string(std::string& out);
    // The same, without a copy when nothing needs decoding: `out` views the text itself, or
    // `buffer` holding the decoded contents. Valid while both are.
    bool string(std::string_view& out, std::string& buffer);
    // At '-' or a digit: the number's text as written, and whether it has neither fraction nor
    // exponent. Numbers too large for a double are refused.
    bool number(std::string_view& text, bool& integral);
    // At 't', 'f' or 'n': the literal `word`.
    bool literal(std::string_view word);

    // The text not read yet, and a step past `n` of its bytes that a caller has checked itself.
    std::string_view rest() const {
        return {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)};
    }
    void consume(std::size_t n) { p_ += n; }

    // Records `what` as found at the current byte (unless a failure is recorded already) and
    // returns false.
    bool fail(std::string_view what);
    // The current byte for messages: "unexpected character 'x'", "unexpected byte 0xff",
    // "unexpected end of input".
    std::string shown() const;

    const Error& error() const { return error_; }

private:
    bool fail_at(const unsigned char* at, std::string_view what);
    bool read_string(std::string& out, std::string_view* plain);
    bool hex4(std::uint32_t& cp);

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    Error error_;
    bool failed_ = false;
};

} // namespace qv_core::json
