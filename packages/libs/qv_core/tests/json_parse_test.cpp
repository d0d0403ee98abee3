// The JSON reader's own rules, and a differential check against nlohmann's strict parser.
#include "qv_core/json.hpp"
#include "qv_core/json_cursor.hpp"

#include "lantern_testing/peak_memory.hpp"
#include "nlohmann_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qv_core::json;
using qv_core::json::oracle::nlohmann_reading;
using qv_core::json::oracle::to_nlohmann;

// A string node holds its decoded contents, while a number node holds its source text untouched,
// so 2.50 keeps its final zero and no digit of a long number is lost. Underflow such as 1e-400 is
// accepted, unlike overflow.
TEST(JsonParse, AcceptedValuesKeepTheirForms) {
    struct Case {
        std::string text;
        Kind kind;
        std::string kept; // string contents or number text
        // Tells the form, not the size: a number written without fraction or exponent counts as
        // integral even when it is far beyond 64 bits, and -0 counts too.
        bool integral = false;
    };
    // The surrogate pair d83c, dff0 gives 0x10000 + (0x3c << 10) + 0x3f0 = U+1F3F0, written as the
    // four bytes f0 9f 8f b0. The zero character is built with a count because a plain literal
    // would end at it. In the long string the escape comes after 32 plain bytes, so decoding has
    // to go on correctly behind a long plain run and keep what follows.
    const std::vector<Case> cases = {
        {R"("a\"\\\/\b\f\n\r\t")", Kind::String, "a\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", Kind::String, "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83c\udff0")", Kind::String, "\xf0\x9f\x8f\xb0"},
        {R"("\u0000")", Kind::String, std::string(1, '\0')},
        {"\"raw \xc3\xa9 \xf0\x9f\x8f\xb0 \x7f\"", Kind::String,
         "raw \xc3\xa9 \xf0\x9f\x8f\xb0 \x7f"},
        {R"("0123456789abcdef0123456789abcdef\n0123456789")", Kind::String,
         "0123456789abcdef0123456789abcdef\n0123456789"},
        {"-0", Kind::Number, "-0", true},
        {"0", Kind::Number, "0", true},
        {"1e-400", Kind::Number, "1e-400", false},
        {"0.000e-999999999999", Kind::Number, "0.000e-999999999999", false},
        {"-1.5E-7", Kind::Number, "-1.5E-7", false},
        {"2.50", Kind::Number, "2.50", false},
        {"123456789012345678901234567890", Kind::Number, "123456789012345678901234567890", true},
        {"-18446744073709551617", Kind::Number, "-18446744073709551617", true},
        {" \t\r\n true \n", Kind::Bool, ""},
        {"null", Kind::Null, ""},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(v) << c.text << " -> " << v.error().message;
        EXPECT_EQ(v->kind, c.kind) << c.text;
        // Only strings and numbers have contents to compare; the empty kept of the true and null
        // rows is a placeholder and is not checked.
        if (c.kind == Kind::String || c.kind == Kind::Number) {
            EXPECT_EQ(v->text, c.kept) << c.text;
        }
        if (c.kind == Kind::Number) {
            EXPECT_EQ(v->integral, c.integral) << c.text;
        }
    }
}

// An object is a list of pairs here, not a map: all three members survive and are written back in
// source order. Lookup by name picks the last of the equal names.
TEST(JsonParse, DuplicateMembersKeptInOrder) {
    auto v = parse(R"({"a":1,"b":[],"a":{"a":2}})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].first, "a");
    EXPECT_EQ(v->members[2].first, "a");
    // Comparing addresses proves two things at once: find gives the later "a", and it points into
    // the tree instead of at a copy.
    EXPECT_EQ(v->find("a"), &v->members[2].second);
    EXPECT_EQ(compact(*v), R"({"a":1,"b":[],"a":{"a":2}})");
}

// The whole message is compared, so wording, line and column are all fixed by these rows. Lines
// and columns start at 1, and a line feed starts a new line at column 1.
TEST(JsonParse, RefusalsAreLocated) {
    struct Case {
        std::string text;
        std::string message; // exact
    };
    const std::vector<Case> cases = {
        {"", "parse error at line 1, column 1: unexpected end of input; expected a value"},
        {"  \n ", "parse error at line 2, column 2: unexpected end of input; expected a value"},
        {"\xef\xbb\xbf{}",
         "parse error at line 1, column 1: a byte order mark is not allowed before JSON text"},
        {"{} x", "parse error at line 1, column 4: unexpected character 'x' after the value"},
        {"1 2", "parse error at line 1, column 3: unexpected character '2' after the value"},
        {"01", "parse error at line 1, column 2: a number cannot have a leading zero"},
        {"-01", "parse error at line 1, column 3: a number cannot have a leading zero"},
        {"1e400", "parse error at line 1, column 1: number 1e400 is out of range"},
        {"[-0.5e99999]", "parse error at line 1, column 2: number -0.5e99999 is out of range"},
        {"+1", "parse error at line 1, column 1: unexpected character '+'; expected a value"},
        {"-", "parse error at line 1, column 2: expected a digit after '-'"},
        {"1.", "parse error at line 1, column 3: expected a digit after the decimal point"},
        {".5", "parse error at line 1, column 1: unexpected character '.'; expected a value"},
        {"1e", "parse error at line 1, column 3: expected a digit in the exponent"},
        {"1e+", "parse error at line 1, column 4: expected a digit in the exponent"},
        {"[1,]", "parse error at line 1, column 4: unexpected character ']'; expected a value"},
        {"{\"a\":1,}",
         "parse error at line 1, column 8: unexpected character '}'; expected a member name in "
         "quotes"},
        {"[1 2]",
         "parse error at line 1, column 4: unexpected character '2'; expected ',' or ']' in an "
         "array"},
        {"{\"a\" 1}",
         "parse error at line 1, column 6: unexpected character '1'; expected ':' after a member "
         "name"},
        {"{\"a\":1", "parse error at line 1, column 7: unexpected end of input; expected ',' or "
                     "'}' in an object"},
        {"[\n  tru]", "parse error at line 2, column 3: invalid literal; expected 'true'"},
        {"nul", "parse error at line 1, column 1: invalid literal; expected 'null'"},
        {"\"abc", "parse error at line 1, column 5: unterminated string"},
        {"\"a\tb\"",
         "parse error at line 1, column 3: control character U+0009 must be escaped in a string"},
        {"\"a\x01\"",
         "parse error at line 1, column 3: control character U+0001 must be escaped in a string"},
        {"\"\\x\"", "parse error at line 1, column 2: invalid escape in a string"},
        {"\"\\u12G4\"", "parse error at line 1, column 6: \\u must be followed by four hex digits"},
        {"\"\\u12\"", "parse error at line 1, column 6: \\u must be followed by four hex digits"},
        {"\"\\udc00\"", "parse error at line 1, column 2: lone low surrogate in a \\u escape"},
        {"\"\\ud800\"",
         "parse error at line 1, column 2: high surrogate not followed by a low surrogate escape"},
        {"\"\\ud800\\u0041\"",
         "parse error at line 1, column 2: high surrogate not followed by a low surrogate escape"},
        {"\"\\ud800x\"",
         "parse error at line 1, column 2: high surrogate not followed by a low surrogate escape"},
        {"\"\xff\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"\xc3\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"ab\xc0\xaf\"", "parse error at line 1, column 4: invalid UTF-8 in a string"},
        {"\"\xed\xa0\x80\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"\xf4\x90\x80\x80\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"0123456789abcdef0123\xe9xyz\"",
         "parse error at line 1, column 22: invalid UTF-8 in a string"},
        {"\xc3\xa9", "parse error at line 1, column 1: unexpected byte 0xc3; expected a value"},
        {std::string("[1]\0", 4),
         "parse error at line 1, column 4: unexpected byte 0x00 after the value"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        // Stops the test here if the text was accepted, because error() may be read only from a
        // refusal.
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().message, c.message) << c.text;
    }
}

// The verdict must come from digits and exponent together. Neither the length of the digits nor
// the size of the exponent decides alone, since each can cancel the other.
TEST(JsonParse, RangeOfLongNumbersIsJudgedAtAnyLength) {
    // Far past the length where an exponent could be capped without thought: a value of about
    // 1e100399 is too large, one of about 1e-400 reads as zero and is taken.
    const std::string zeros(100000, '0');
    struct Case {
        std::string text;
        bool accepted;
    };
    // With 100000 zeros after the point, the 1 stands for 1e-100001. An exponent of 100308 then
    // gives 1e307, which a double holds, and 100310 gives 1e309, which is above the largest double
    // of about 1.8e308. In the other direction, 1 followed by 100000 zeros with e-99600 is 1e400
    // and refused, while e-100400 makes it 1e-400 and accepted.
    const Case cases[] = {
        {"0." + zeros + "1e200400", false},
        {"-0." + zeros + "1e200400", false},
        {"1" + zeros + std::string(399, '0') + "e-100800", true},
        {"1" + zeros + std::string(399, '0') + ".5e-100800", true},
        {"1" + zeros + "e-99600", false},
        {"1" + zeros + "e-100400", true},
        {"0." + zeros + "1e100308", true},
        {"0." + zeros + "1e100310", false},
    };
    for (const auto& c : cases) {
        // Only the two ends of a text of more than 100000 characters go into a failure message.
        // The zeros in every row make sure there are at least 12 characters to cut from the end.
        const std::string shown = c.text.substr(0, 12) + "..." + c.text.substr(c.text.size() - 12);
        auto v = parse(c.text);
        ASSERT_EQ(v.has_value(), c.accepted) << shown;
        if (c.accepted) {
            EXPECT_EQ(v->text, c.text);
        } else {
            // The message repeats the number between these two parts, so its start and its end are
            // checked separately, and the failure output is cut to 80 characters.
            EXPECT_TRUE(v.error().message.starts_with("parse error at line 1, column 1: number "))
                << v.error().message.substr(0, 80);
            EXPECT_TRUE(v.error().message.ends_with(" is out of range")) << shown;
        }
    }
}

// The limit counts open arrays and objects together, and the null inside the innermost one adds no
// level: 128 containers around it pass, 129 do not.
TEST(JsonParse, NestingIsBoundedAt128) {
    // Even levels are arrays and odd levels are objects, so nested(2) gives [{"k":null}]. A limit
    // kept separately for each kind would let 129 mixed levels through and fail this test.
    const auto nested = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += i % 2 ? "{\"k\":" : "[";
        s += "null";
        // Closes in reverse order of opening. The test compares i before lowering it, so the body
        // sees n - 1 down to 0 and the unsigned counter is not used after it wraps.
        for (std::size_t i = n; i-- > 0;)
            s += i % 2 ? "}" : "]";
        return s;
    };
    EXPECT_TRUE(parse(nested(128)));
    auto v = parse(nested(129));
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().message.find("parse error"), std::string::npos);
    EXPECT_NE(v.error().message.find("nested more than 128 levels deep"), std::string::npos);
}

// Every input nlohmann's strict parser takes gives the same tree here, and every input it refuses
// is refused. (nlohmann skips a leading byte order mark, which is refused here on purpose.)
TEST(JsonParse, AgreesWithNlohmann) {
    const std::vector<std::string> corpus = {
        "{}",
        "[]",
        "[[],{},[{}]]",
        "0",
        "-0",
        "0.0",
        "1E2",
        "1e-2",
        "-12.5e+3",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775809",
        "1e400",
        R"({"a":{"b":[1,true,false,null,"x"]},"c":"\u00e9\ud83c\udff0"})",
        " [ 1 , 2 ] ",
        "\"\\/\"",
        "\"\xe2\x82\xac\"",
        "\"\\u0000x\"",
        "{\"\":\"\"}",
        // refused by both
        "",
        " ",
        "[",
        "]",
        "{",
        "[1,]",
        "[,1]",
        "{,}",
        "{\"a\"}",
        "{\"a\":}",
        "{a:1}",
        "[01]",
        "[-]",
        "[1.]",
        "[.1]",
        "[1e]",
        "[+1]",
        "[0x1]",
        "[Infinity]",
        "[NaN]",
        "[nul]",
        "[truex]",
        "'a'",
        "\"a",
        "\"\\a\"",
        "\"\\u00\"",
        "\"\\uDC00\"",
        "\"\\uD800\"",
        "\"\\uD800\\uD800\"",
        "\"\x80\"",
        "\"\xc0\x80\"",
        "\"\xed\xbf\xbf\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\n\"",
        "[1] [2]",
        "{} {}",
        "1 x",
        "[1]\x01",
        "\x01",
        "/*c*/1",
        "[1]//",
    };
    for (const auto& text : corpus) {
        auto ours = parse(text);
        const auto theirs = nlohmann_reading(text);
        // Both readers must give the same verdict before either tree is touched. The conditional
        // keeps error() away from an accepted result when the message is built.
        ASSERT_EQ(static_cast<bool>(ours), theirs.has_value())
            << text << " -> " << (ours ? std::string("accepted") : ours.error().message);
        if (ours) {
            // Both results are known to hold a value here, and the comparison is made in
            // nlohmann's own type after converting this reader's tree.
            EXPECT_EQ(to_nlohmann(*ours), *theirs) << text;
        } else {
            // Only the common start of the message is checked, as the two parsers word their
            // refusals differently and only the verdict has to match.
            EXPECT_TRUE(ours.error().message.starts_with("parse error at line ")) << text;
        }
    }
}

// Strings are scanned many bytes at a time: a byte that needs attention is found at every offset.
TEST(JsonParse, SpecialBytesFoundAtEveryOffset) {
    for (std::size_t i = 0; i < 40; ++i) {
        // The two runs add up to 40 plain bytes, so the special byte moves from the very start to
        // one place before the end while the length stays the same.
        const std::string before(i, 'a'), after(40 - i, 'b');
        auto escaped = parse("\"" + before + "\\n" + after + "\"");
        ASSERT_TRUE(escaped) << i;
        EXPECT_EQ(escaped->text, before + "\n" + after);
        auto wide = parse("\"" + before + "\xc3\xa9" + after + "\"");
        ASSERT_TRUE(wide) << i;
        EXPECT_EQ(wide->text, before + "\xc3\xa9" + after);
        // Two kinds of refusal: 0x1f is the highest control character that must be escaped, and
        // 0xff can occur nowhere in UTF-8.
        for (std::string bad : {"\x1f", "\xff"}) {
            auto refused = parse("\"" + before + bad + after + "\"");
            ASSERT_FALSE(refused) << i;
            // The opening quote is column 1 and i plain bytes follow it, so the bad byte is at i +
            // 2: column 2 for i = 0. The colon keeps "column 2" from also matching column 20.
            EXPECT_NE(refused.error().message.find(fmt::format("column {}:", i + 2)),
                      std::string::npos)
                << refused.error().message;
        }
        // No closing quote at any length, down to a text that is one quote alone when i is 0.
        auto cut = parse("\"" + before);
        ASSERT_FALSE(cut);
        EXPECT_NE(cut.error().message.find("unterminated string"), std::string::npos);
    }
}

// The two-argument form of string gives a view into the source text when the contents can be used
// as they stand. A single escape anywhere, even as the last character, makes the whole result a
// decoded one held elsewhere. Multi-byte UTF-8 needs no decoding and still gives a view.
TEST(JsonCursor, StringViewsTheTextUnlessItMustDecode) {
    struct Case {
        std::string text;
        std::string decoded;
        bool views_text;
    };
    const std::vector<Case> cases = {
        {R"("plain path/a.lua")", "plain path/a.lua", true},
        {R"("")", "", true},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9", true},
        {R"("a\/b")", "a/b", false},
        {R"("\u00e9t\u00e9")", "\xc3\xa9t\xc3\xa9", false},
        {R"("tail\n")", "tail\n", false},
    };
    for (const auto& c : cases) {
        // The cursor and the view it hands out look at c.text, which therefore has to outlive
        // both.
        qv_core::json::Cursor cur(c.text);
        // The buffer starts with old contents, so a decoded result that was appended to it instead
        // of replacing it would not match.
        std::string buffer = "left over";
        std::string_view got;
        ASSERT_TRUE(cur.start() && cur.string(got, buffer)) << c.text;
        EXPECT_EQ(got, c.decoded) << c.text;
        EXPECT_TRUE(cur.at_end()) << c.text;
        // Asks where the view points, not what it says. The upper end is included so that an empty
        // view at the end of the text would count as inside.
        const bool in_text =
            got.data() >= c.text.data() && got.data() <= c.text.data() + c.text.size();
        EXPECT_EQ(in_text, c.views_text) << c.text;
    }
    // The same refusals as the copying form.
    for (std::string_view bad : {"\"open", "\"bad \\x escape\"", "\"\xff\""}) {
        // Two cursors over the same text, one for each form, because reading moves a cursor on.
        qv_core::json::Cursor a(bad), b(bad);
        std::string buffer, copy;
        std::string_view view;
        EXPECT_FALSE(a.string(view, buffer)) << bad;
        EXPECT_FALSE(b.string(copy)) << bad;
        EXPECT_EQ(a.error().message, b.error().message) << bad;
    }
}

// What reading a large reply holds at its peak, in a process of its own, against the size of the
// text: one node per value and the bytes of its strings, no second copy of the tree. Each text
// is written back byte for byte.
TEST(JsonParse, ALargeReplyTakesAFewTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the reader's";
#else
    // 10 MiB of text, large enough that the tree outweighs what a process allocates anyway.
    constexpr std::size_t size = 10u << 20;
    // Adds items until the text reaches the size, so the result runs over by less than one item
    // and the closing part. Each item has to end in a one-character separator, because the last
    // one is dropped. It must also be written without spaces, since the text is later compared
    // with compact output.
    auto fill = [&](std::string start, auto&& item, std::string end) {
        std::string t = std::move(start);
        for (int i = 0; t.size() < size; ++i)
            t += item(i);
        t.pop_back(); // the last separator
        return t + end;
    };
    struct Shape {
        std::string name;
        std::string text;
        double bound; // peak / text size
    };
    // The bounds are ratios, so short texts need larger ones. A one-digit number takes two bytes
    // with its comma, and a bound of 10 allows it about 20 bytes of memory; an empty array takes
    // three bytes, and a bound of 8 allows it about 24.
    const std::vector<Shape> shapes = {
        {"a release manifest of many files",
         fill(
             "{\"files\":{",
             [](int i) {
                 // An item is more than 130 bytes long, so i stays below 81,000 and i * 7919 fits
                 // in a 32-bit int. The padding to 64 hex digits gives every hash the same length.
                 return fmt::format("\"Interface/AddOns/Reruzaded/Part{}/File{}.lua\":{{\"sha256\":"
                                    "\"{:064x}\",\"bytes\":{}}},",
                                    i / 50, i, i * 7919, 1000 + i);
             },
             "}}"),
         4},
        {"a list of small records",
         fill(
             "[",
             [](int i) {
                 return fmt::format("{{\"category\":\"quests\",\"q\":{},\"u\":{}}},", i % 90000,
                                    1767000000 + i);
             },
             "]"),
         4},
        {"one long string", "\"" + std::string(size, 'a') + "\"", 1.5},
        // Every value is a node of its own, whatever the few bytes of its text.
        {"one-digit numbers",
         fill(
             "[", [](int) { return std::string("1,"); }, "]"),
         10},
        {"empty arrays",
         fill(
             "[", [](int) { return std::string("[],"); }, "]"),
         8},
    };
    for (const auto& shape : shapes) {
        // The lambda's result tells the child's success, and a negative growth is taken below as a
        // refused text.
        const long kib = lantern_testing::child_peak_growth_kib([&] {
            auto v = parse(shape.text);
            return v.has_value();
        });
        ASSERT_GE(kib, 0) << shape.name << ": refused";
        // Growth comes in KiB: 40960 KiB for a text of 10 MiB is a ratio of 4.
        const double ratio =
            static_cast<double>(kib) * 1024 / static_cast<double>(shape.text.size());
        EXPECT_LE(ratio, shape.bound) << shape.name;
        // Parsed once more in this process, because the tree built in the child is gone with it.
        auto v = parse(shape.text);
        ASSERT_TRUE(v);
        // Compared as a plain condition, so a mismatch does not print two texts of 10 MiB.
        EXPECT_TRUE(compact(*v) == shape.text) << shape.name << ": not written back as it was";
    }
#endif
}
