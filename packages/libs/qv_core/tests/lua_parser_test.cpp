/*
 * Feeds pieces of Lua assignment text to the reader and compares what comes out, tree or error, as
 * one line of text. read runs parse_assignments and passes the result to the dump functions, or
 * turns a refusal into "error: " and its message, so one table of Case rows, run by check, can
 * hold both outcomes. Tests that need exact bits or offsets drive a Parser directly. Lines and
 * columns in the expected errors start at 1, and columns count bytes, not characters.
 */
#include "qv_core/lua_table.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace qv_core::lua_table;
using qv_core::TallowError;

namespace {

// Declared ahead because dump_key and dump call each other: a number key is written like a number
// value, and a table writes its keys.
std::string dump(const LuaValue& v);

// Only string keys stand without brackets, so the key '1' shows as 1= and the number 1 as [1]=.
// String keys are not escaped here; one that holds '=' or ',' would make the dump ambiguous.
std::string dump_key(const LuaKey& k) {
    switch (k.kind()) {
    case LuaKey::Kind::Str:
        return std::string(*k.as_str());
    case LuaKey::Kind::Num:
        return "[" + dump(LuaValue(*k.as_num())) + "]";
    case LuaKey::Kind::Bool:
        return *k.as_bool() ? "[true]" : "[false]";
    }
    return "?";
}

// A compact text form: strings quoted with \xHH for bytes outside printable ASCII, numbers
// with %.17g, tables as {key=value,...} in order.
std::string dump(const LuaValue& v) {
    switch (v.kind()) {
    case LuaValue::Kind::Str: {
        std::string out = "\"";
        const std::string_view text = *v.as_str();
        for (const char c : text) {
            // Made unsigned first: where char is signed, a byte such as 0xC3 would be negative,
            // fail the range test for the wrong reason and print as FFFFFFC3 instead of C3.
            const auto b = static_cast<unsigned char>(c);
            // The quote and the backslash also go out as hex, so a quote in the dump can only be
            // the start or the end of a string.
            if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
                out.push_back(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", b);
                out += buf;
            }
        }
        return out + "\"";
    }
    case LuaValue::Kind::Num: {
        const double x = *v.as_num();
        // All NaNs share one text, whatever their sign; ParserPositionAfterTheNumber looks at the
        // bits.
        if (std::isnan(x))
            return "nan";
        // -0 compares equal to 0, so the sign bit has to be asked for.
        if (x == 0 && std::signbit(x))
            return "-0";
        char buf[40];
        // 17 significant digits are enough to tell any two doubles apart, and the longest result,
        // about 24 characters, fits the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", x);
        return buf;
    }
    case LuaValue::Kind::Bool:
        return *v.as_bool() ? "true" : "false";
    case LuaValue::Kind::Table: {
        std::string out = "{";
        bool first = true;
        // Entries are written in the order the table keeps them, which lets the tests see where a
        // replaced or removed key ends up.
        for (const auto& e : *v.as_table()) {
            if (!first)
                out += ",";
            first = false;
            out += dump_key(e.key) + "=" + dump(e.value);
        }
        return out + "}";
    }
    }
    return "?";
}

// The whole file as "name=value;" in order, "name=nil" for absent values.
std::string dump(const NameMap& m) {
    std::string out;
    for (const auto& [name, value] : m)
        out += name + "=" + (value ? dump(*value) : "nil") + ";";
    return out;
}

// The name passed here is the source name at the front of each located error the cases expect.
std::string read(std::string_view text) {
    auto m = parse_assignments(text, "Reruzaded.lua");
    if (!m)
        return "error: " + m.error().message;
    return dump(*m);
}

// Views of string literals. A literal turned into a view ends at its first zero byte, so such a
// byte can be written in these texts only as a Lua escape.
struct Case {
    std::string_view text;
    std::string_view want;
};

// Runs `f` to its end on a new thread with a stack of `bytes`.
template <class F> void run_with_stack(std::size_t bytes, F&& f) {
    pthread_attr_t attr;
    // These assertions return from this helper only, not from the test that calls it; the caller
    // then goes on with whatever f has left behind.
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    // A lambda without captures converts to the function pointer pthread_create wants, so f
    // travels through the argument by address. F has to be a plain type for F* to be valid, which
    // means callers pass a temporary.
    auto body = [](void* arg) -> void* {
        (*static_cast<F*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
    pthread_attr_destroy(&attr);
    // Waiting here keeps f, and what it captured by reference, alive for as long as the thread
    // uses them, and makes its results visible to the caller.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

void check(const Case* begin, const Case* end) {
    // Expectations, not assertions, so one failing row does not hide the rows after it.
    for (const Case* c = begin; c != end; ++c)
        EXPECT_EQ(read(c->text), c->want) << "input: " << c->text;
}

// Takes the length from the array type, so a table of cases can grow without a count to keep in
// step.
template <std::size_t N> void check(const Case (&cases)[N]) {
    check(cases, cases + N);
}

} // namespace

TEST(LuaStatements, NamesAndOrder) {
    // A name assigned twice keeps its first place and takes its last value, and a name set to nil
    // stays in the map without a value. A byte order mark is skipped before any statement, not
    // just at the start. "local" is a keyword only with a space behind it: with a tab it is read
    // as the name itself, so the error is at the x in column 7. "--[x" opens no long comment and
    // ends with its line. In the last row the two-byte é puts the '$' at column 13.
    const Case cases[] = {
        {"", ""},
        {" \t\r\n;;  -- only a comment\n;", ""},
        {"--[==[ long\n comment ]==] ;", ""},
        {"x = 1", "x=1;"},
        {"local x = 1", "x=1;"},
        {"local   x=1", "x=1;"},
        {"x = 1 y = 2", "x=1;y=2;"},
        {"x=1;y=2;", "x=1;y=2;"},
        {"x = 1\ny = 2\nx = nil", "x=nil;y=2;"},
        {"a.b = 1 t[1] = 2 t['k'] = 3 t[\"q\"] = 4", "a.b=1;t[1]=2;t['k']=3;t[\"q\"]=4;"},
        {"x = nil", "x=nil;"},
        {"x = 1 -- last line without a line feed", "x=1;"},
        {"\xEF\xBB\xBFx = 1\n\xEF\xBB\xBFy = 2", "x=1;y=2;"},
        {"x = true y = false z = trueish", "error: Reruzaded.lua:1:24: Lua: cannot parse value "
                                           "starting 'trueish'"},
        {"local\tx = 1", "error: Reruzaded.lua:1:7: Lua: expected '=' after local"},
        {"local", "error: Reruzaded.lua:1:6: Lua: expected '=' after local"},
        {"x = 1\nname", "error: Reruzaded.lua:2:5: Lua: expected '=' after name"},
        {"x = 1\n  = 2", "error: Reruzaded.lua:2:3: Lua: expected a variable name"},
        {"local = 2", "error: Reruzaded.lua:1:7: Lua: expected a variable name"},
        {"x =", "error: Reruzaded.lua:1:4: Lua: unexpected end of input"},
        {"x = --[[ open", "error: Reruzaded.lua:1:9: Lua: unterminated long string or comment"},
        {"x = --[[\nopen", "error: Reruzaded.lua:2:1: Lua: unterminated long string or comment"},
        {"x = --[x\n 5", "x=5;"},
        {"x = --[", "error: Reruzaded.lua:1:8: Lua: unexpected end of input"},
        {"x = 'caf\xC3\xA9' $", "error: Reruzaded.lua:1:13: Lua: expected a variable name"},
    };
    check(cases);
}

TEST(LuaTables, FieldsOrderAndReplacement) {
    // A positional nil still uses up its index, so {nil, 'b'} fills only [2]. A later value for an
    // equal key replaces the earlier one in place, and 1 and 1.0 are equal, as are -0 and 0, where
    // the first spelling of the key stays. Setting nil removes the entry, so a key set again
    // afterwards goes to the end: x = 1, y = 2, x = nil, x = 3 gives y, x. Words such as true are
    // names in front of '=' and values inside brackets. A forbidden key is told only after its
    // value has been read: for [nil] = 1 that is column 15.
    const Case cases[] = {
        {"t = {}", "t={};"},
        {"t = {1, 2, 3}", "t={[1]=1,[2]=2,[3]=3};"},
        {"t = {nil, 'b'}", "t={[2]=\"b\"};"},
        {"t = {[1] = 'a', 'b'}", "t={[1]=\"b\"};"},
        {"t = {'a', [1] = 'b'}", "t={[1]=\"b\"};"},
        {"t = {x = 1, ['x'] = 2}", "t={x=2};"},
        {"t = {[1] = 1, [1.0] = 2}", "t={[1]=2};"},
        {"t = {['1'] = 1, [1] = 2}", "t={1=1,[1]=2};"},
        {"t = {[1] = 1, [1] = nil}", "t={};"},
        {"t = {x = 1, y = 2, x = nil}", "t={y=2};"},
        {"t = {x = 1, y = 2, x = nil, x = 3}", "t={y=2,x=3};"},
        {"t = {[-0] = 'z', [0] = 'o'}", "t={[-0]=\"o\"};"},
        {"t = {1, 2,}", "t={[1]=1,[2]=2};"},
        {"t = {1; 2;}", "t={[1]=1,[2]=2};"},
        {"t = {true = 1, [true] = 2, local = 3, nil = 4, false = 5}",
         "t={true=1,[true]=2,local=3,nil=4,false=5};"},
        {"t = {true, false, nil, 'x'}", "t={[1]=true,[2]=false,[4]=\"x\"};"},
        {"t = {[[long]], [==[also]==]}", "t={[1]=\"long\",[2]=\"also\"};"},
        {"t = {[ [[k]] ] = 1}", "t={k=1};"},
        {"t = {[inf] = 1, [-inf] = 2}", "t={[inf]=1,[-inf]=2};"},
        {"t = {\n\t[\"a\"] = {\n\t\t1, -- [1]\n\t},\n}", "t={a={[1]=1}};"},
        {"t = {x\n=\n1}", "t={x=1};"},
        {"t = {_a1 = 1}", "t={_a1=1};"},
        {"t = {1 2}", "error: Reruzaded.lua:1:8: Lua: expected ',' or '}' in table"},
        {"t = {1,,2}", "error: Reruzaded.lua:1:8: Lua: cannot parse value starting ',2}'"},
        {"t = {x == 1}", "error: Reruzaded.lua:1:6: Lua: cannot parse value starting 'x == 1}'"},
        {"t = {[nil] = 1}", "error: Reruzaded.lua:1:15: Lua: nil table key"},
        {"t = {[{}] = 1 }", "error: Reruzaded.lua:1:14: Lua: table used as a table key"},
        {"t = {[nan] = 1}", "error: Reruzaded.lua:1:15: Lua: NaN table key"},
        {"t = {[1 = 2}", "error: Reruzaded.lua:1:9: Lua: expected ']'"},
        {"t = {[1]\n 2}", "error: Reruzaded.lua:2:2: Lua: expected '='"},
        {"t = {[1]", "error: Reruzaded.lua:1:9: Lua: expected '='"},
        // A '[' whose '=' run is not followed by '[' opens a bracketed key; the '=' is its value.
        {"t = {[=\"k\"] = 1}",
         "error: Reruzaded.lua:1:7: Lua: cannot parse value starting '=\"k\"] = 1}'"},
        {"t = {[==\"k\"] = 1}",
         "error: Reruzaded.lua:1:7: Lua: cannot parse value starting '==\"k\"] = 1}'"},
        {"t = {[=1] = 1}", "error: Reruzaded.lua:1:7: Lua: cannot parse value starting '=1] = 1}'"},
        {"t = {[=", "error: Reruzaded.lua:1:7: Lua: cannot parse value starting '='"},
        {"t = {1,\n  2", "error: Reruzaded.lua:2:4: Lua: unterminated table"},
        {"t = {", "error: Reruzaded.lua:1:6: Lua: unterminated table"},
        {"t = {x = 1,\n}}", "error: Reruzaded.lua:2:2: Lua: expected a variable name"},
    };
    check(cases);
}

TEST(LuaTables, NestingIsLimited) {
    auto nested = [](int depth) {
        return "t = " + std::string(static_cast<std::size_t>(depth), '{') +
               std::string(static_cast<std::size_t>(depth), '}');
    };
    // Twelve characters show the first two levels, which is enough to tell a tree from an error.
    EXPECT_EQ(read(nested(200)).substr(0, 12), "t={[1]={[1]=");
    // "t = " takes four columns, so the brace that opens level 201 is at column 205.
    EXPECT_EQ(read(nested(201)),
              "error: Reruzaded.lua:1:205: Lua: tables nested more than 200 levels deep");
    // Bracketed keys count too.
    std::string keys = "t = ";
    // Each "{[" adds two levels, one for the table and one for the key. The limit is therefore
    // passed by the 101st brace, the 201st character after "t = ", at the same column 205 as
    // above.
    for (int i = 0; i < 150; ++i)
        keys += "{[";
    EXPECT_EQ(read(keys),
              "error: Reruzaded.lua:1:205: Lua: tables nested more than 200 levels deep");

    // A million opening braces end in an error, not a crash.
    std::string flood = "x = " + std::string(1000000, '{');
    EXPECT_EQ(read(flood),
              "error: Reruzaded.lua:1:205: Lua: tables nested more than 200 levels deep");
}

TEST(LuaReader, CommentRunsNeedNoStack) {
    // A million long comments in a row, read on a thread whose stack is far smaller than
    // anything a frame per comment would need.
    std::string comments;
    // Seven bytes each, so one run of comments is 7 MB.
    for (int i = 0; i < 1000000; ++i)
        comments += "--[[x]]";
    // The table case puts a run in each place where blanks may stand: after the brace, the comma,
    // both brackets, the key, the '=' and the value. The last case has one between the minus sign
    // and its digits, which number has to skip by itself.
    const struct {
        std::string text;
        std::string_view want;
    } cases[] = {
        {comments + "x = 1" + comments, "x=1;"},
        {"t = {" + comments + "1," + comments + "[" + comments + "'k'" + comments + "]" + comments +
             "=" + comments + "2" + comments + "}",
         "t={[1]=1,k=2};"},
        {"x = - " + comments + "5", "x=-5;"},
    };
    for (const auto& c : cases) {
        std::string got;
        // 256 KiB for a million comments leaves about a quarter of a byte for each, so any
        // recursion per comment would overflow. got is read only after the thread has been joined.
        run_with_stack(256 * 1024, [&] { got = read(c.text); });
        // Shows the size, as the text itself runs to many megabytes.
        EXPECT_EQ(got, c.want) << "input of " << c.text.size() << " bytes";
    }
}

TEST(LuaStrings, QuotedAndEscapes) {
    // The expected side shows the dump's own hex form, so \x0A there stands for one line feed in
    // the value. A decimal escape takes at most three digits: \1234 is byte 123, '{', and then a
    // 4. Escapes make bytes, and UTF-8 is judged afterwards, so \195\169 joins into one é while
    // \233 alone becomes a replacement character. An escaped line break of any form, one or two
    // characters, gives one line feed. \z skips blanks and line breaks but stops at a vertical
    // tab. An unknown escape just loses its backslash.
    const Case cases[] = {
        {R"(s = "")", R"(s="";)"},
        {R"(s = '')", R"(s="";)"},
        {R"(s = 'say "hi"')", R"(s="say \x22hi\x22";)"},
        {R"(s = "it's")", R"(s="it's";)"},
        {"s = \"a\rb\"", R"(s="a\x0Db";)"},
        {R"(s = "\a\b\f\n\r\t\v")", R"(s="\x07\x08\x0C\x0A\x0D\x09\x0B";)"},
        {R"(s = "\\ \" \' \q \u{48}")", R"(s="\x5C \x22 ' q u{48}";)"},
        {"s = \"a\\\nb\"", R"(s="a\x0Ab";)"},
        {"s = \"a\\\r\nb\"", R"(s="a\x0Ab";)"},
        {"s = \"a\\\n\rb\"", R"(s="a\x0Ab";)"},
        {"s = \"a\\\rb\"", R"(s="a\x0Ab";)"},
        {"s = \"a\\z  \t\r\n  b\"", R"(s="ab";)"},
        {"s = \"a\\z\vb\"", R"(s="a\x0Bb";)"},
        {R"(s = "\x41\x4a\x4A")", R"(s="AJJ";)"},
        {R"(s = "\65\065\0651")", R"(s="AAA1";)"},
        {R"(s = "\1234\255\0")", R"(s="{4\xEF\xBF\xBD\x00";)"},
        {R"(s = "\195\169")", R"(s="\xC3\xA9";)"},
        {R"(s = "\233")", R"(s="\xEF\xBF\xBD";)"},
        {"s = \"\\\xC3\xA9\"", R"(s="\xC3\xA9";)"},
        {"s = 'caf\xC3\xA9'", R"(s="caf\xC3\xA9";)"},
        {"s = '\xEF\xBB\xBF\\0'", R"(s="\xEF\xBB\xBF\x00";)"},
        {"s = \"x\" ..", "error: Reruzaded.lua:1:11: Lua: expected '=' after .."},
        {"s = \"x\" + 1", "error: Reruzaded.lua:1:9: Lua: expected a variable name"},
        {"s = \"a\nb\"", "error: Reruzaded.lua:1:7: Lua: newline inside a quoted string"},
        {"s = \"\\n\nb\"", "error: Reruzaded.lua:1:8: Lua: newline inside a quoted string"},
        {"s = \"abc", "error: Reruzaded.lua:1:9: Lua: unterminated string"},
        {"s = \"a\\tbc", "error: Reruzaded.lua:1:11: Lua: unterminated string"},
        {"s = \"a\\", "error: Reruzaded.lua:1:8: Lua: unterminated string"},
        {"s = \"a\\z   ", "error: Reruzaded.lua:1:12: Lua: unterminated string"},
        {R"(s = "\x4")", R"(error: Reruzaded.lua:1:8: Lua: bad \x escape)"},
        {R"(s = "\xg1")", R"(error: Reruzaded.lua:1:8: Lua: bad \x escape)"},
        {"s = \"\\x", R"(error: Reruzaded.lua:1:8: Lua: bad \x escape)"},
        {R"(s = "ab\256")", "error: Reruzaded.lua:1:12: Lua: decimal escape above 255"},
    };
    check(cases);
}

TEST(LuaStrings, InvalidUtf8BecomesOneReplacementPerMaximalPart) {
    // A sequence that starts well and is cut short counts as one part: F0 9F 98 before a z gives
    // one replacement. A byte that cannot follow its lead starts a part of its own, so E0 80 gives
    // two, the surrogate ED A0 80 three and F4 90 80 80 four. Long strings go through the same
    // repair as quoted ones.
    const Case cases[] = {
        {"s = '\xFF'", R"(s="\xEF\xBF\xBD";)"},
        {"s = '\xF0\x9F\x98z'", R"(s="\xEF\xBF\xBDz";)"},
        {"s = '\xE0\x80z'", R"(s="\xEF\xBF\xBD\xEF\xBF\xBDz";)"},
        {"s = '\xED\xA0\x80'", R"(s="\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";)"},
        {"s = '\xC0\xAF'", R"(s="\xEF\xBF\xBD\xEF\xBF\xBD";)"},
        {"s = '\xF4\x90\x80\x80'", R"(s="\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";)"},
        {"s = '\xF0\x9F\x98\x80\xC3'", R"(s="\xF0\x9F\x98\x80\xEF\xBF\xBD";)"},
        {"s = [[\xE2\x82]]", R"(s="\xEF\xBF\xBD";)"},
    };
    check(cases);
}

TEST(LuaStrings, LongBrackets) {
    const Case cases[] = {
        {"s = [[\r\nabc\r\n]]", R"(s="abc\x0D\x0A";)"},
        {"s = [[\n\nabc]]", R"(s="\x0Aabc";)"},
        {"s = [[\rabc]]", R"(s="abc";)"},
        {"s = [[\n\rabc]]", R"(s="\x0Dabc";)"},
        {"s = [==[a]]b]=]c]==]", R"(s="a]]b]=]c";)"},
        {"s = [[a\\nb]]", R"(s="a\x5Cnb";)"},
        {"s = [=x", "error: Reruzaded.lua:1:5: Lua: unexpected '['"},
        {"s = [", "error: Reruzaded.lua:1:5: Lua: unexpected '['"},
        {"s = [==[abc]=]", "error: Reruzaded.lua:1:9: Lua: unterminated long string or comment"},
        {"s = [[\nabc", "error: Reruzaded.lua:2:1: Lua: unterminated long string or comment"},
    };
    check(cases);
}

TEST(LuaNumbers, Values) {
    // A whole word that starts with inf is read as infinity, so info and infinite pass. Hex digits
    // are collected as a 64-bit integer and then rounded to a double: 0x20000000000001 is 2^53 + 1
    // and goes to the even neighbour 2^53, while 2^53 + 3 goes up to 2^53 + 4. Leading zeros do
    // not count towards the 64 bits. Underflow gives a zero that keeps its sign. A minus may be
    // parted from its number by blanks, line breaks or comments. The error rows show that a number
    // ends where its form ends, and the table then objects to the rest.
    const Case cases[] = {
        {"n = 1.#INF", "n=inf;"},
        {"n = -1.#INF", "n=-inf;"},
        {"n = 1.#IND n2 = -1.#IND n3 = 1.#QNAN", "n=nan;n2=nan;n3=nan;"},
        {"n = inf n2 = INF n3 = Infinity n4 = info n5 = infinite",
         "n=inf;n2=inf;n3=inf;n4=inf;n5=inf;"},
        {"n = -inf n2 = - inf n3 = - --[[c]] inf", "n=-inf;n2=-inf;n3=-inf;"},
        {"n = nan n2 = NaN n3 = -nan", "n=nan;n2=nan;n3=nan;"},
        {"n = #IND n2 = #QNAN n3 = -#IND n4 = 1e#IND", "n=nan;n2=nan;n3=nan;n4=nan;"},
        {"n = 0x10 n2 = -0x10 n3 = 0XfF n4 = -0x0", "n=16;n2=-16;n3=255;n4=-0;"},
        {"n = 0xFFFFFFFFFFFFFFFF", "n=1.8446744073709552e+19;"},
        {"n = 0x0000FFFFFFFFFFFFFFFF", "n=1.8446744073709552e+19;"},
        {"n = 0x20000000000001", "n=9007199254740992;"},
        {"n = 0x20000000000003", "n=9007199254740996;"},
        {"n = -0 n2 = 007 n3 = .5 n4 = 5. n5 = 1e+5 n6 = 1E5",
         "n=-0;n2=7;n3=0.5;n4=5;n5=100000;n6=100000;"},
        {"n = 1e-400 n2 = -1e-400 n3 = -\n5", "n=0;n2=-0;n3=-5;"},
        {"n = +5", "n=5;"},
        {"t = {1+5}", "error: Reruzaded.lua:1:7: Lua: expected ',' or '}' in table"},
        {"t = {0x1.8}", "error: Reruzaded.lua:1:9: Lua: expected ',' or '}' in table"},
        {"t = {1.#X}", "error: Reruzaded.lua:1:8: Lua: expected ',' or '}' in table"},
    };
    check(cases);
}

TEST(LuaNumbers, Errors) {
    // The error points to the start of the value, sign included, and quotes at most 20 characters
    // from there, line breaks as they are. In that quotation each byte above 0x7F is shown as a
    // character of its own: C3 A9 appears as C3 83 C2 A9. Overflow such as 1e309 is refused, in
    // contrast to underflow. An open comment after a minus is told at the comment, not at the
    // value.
    const Case cases[] = {
        {"n = + inf", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '+ inf'"},
        {"n = #INF", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '#INF'"},
        {"n = .", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '.'"},
        {"n = e5", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting 'e5'"},
        {"n = 1e", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '1e'"},
        {"n = 1e+", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '1e+'"},
        {"n = 1.2.3", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '1.2.3'"},
        {"n = 1e309", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '1e309'"},
        {"n = 1e400\n", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '1e400\n'"},
        {"n = - -5", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '- -5'"},
        {"n = -", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting '-'"},
        {"n = abcdefghijklmnopqrstuvwxy",
         "error: Reruzaded.lua:1:5: Lua: cannot parse value starting 'abcdefghijklmnopqrst'"},
        {"n = \xC3\xA9t\xC3\xA9", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting "
                                  "'\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9'"},
        {"n = 0x", "error: Reruzaded.lua:1:5: Lua: bad hex number"},
        {"n = 0xg", "error: Reruzaded.lua:1:5: Lua: bad hex number"},
        {"\nn = -0x", "error: Reruzaded.lua:2:5: Lua: bad hex number"},
        {"n = nil_x", "error: Reruzaded.lua:1:5: Lua: cannot parse value starting 'nil_x'"},
        {"n = - --[[", "error: Reruzaded.lua:1:11: Lua: unterminated long string or comment"},
    };
    check(cases);
}

// 0x1 with sixteen zeros is 2^64, one more than 64 bits hold. This refusal carries no source, line
// or column, in its message or in location, so code that handles errors cannot count on a location
// being there.
TEST(LuaNumbers, HexOverflowIsUnlocated) {
    auto m = parse_assignments("x = 0x10000000000000000", "Reruzaded.lua");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "Value was either too large or too small for a UInt64.");
    EXPECT_FALSE(m.error().location);
    EXPECT_EQ(m.error().kind, TallowError::kData);
}

TEST(LuaNumbers, ParserPositionAfterTheNumber) {
    // Bits are compared because NaN is not equal to itself and -0 equals 0, so comparing doubles
    // would miss both. The end offset shows what is left for the caller: "1.#X" stops after the
    // point at 2, "0x1.8" stops in front of the point at 3, and nan(x) leaves the parenthesis.
    // -1.#IND gives a NaN with its sign bit clear, in spite of the minus.
    const struct {
        const char* text;
        std::uint64_t bits;
        std::size_t end;
    } cases[] = {
        {"1.#X", std::bit_cast<std::uint64_t>(1.0), 2},
        {"0x1.8", std::bit_cast<std::uint64_t>(1.0), 3},
        {"1+5", std::bit_cast<std::uint64_t>(1.0), 1},
        {"-1.#IND", 0x7ff8000000000000, 7},
        {"nan(x)", 0x7ff8000000000000, 3},
        {"-0", 0x8000000000000000, 2},
        {"12abc", std::bit_cast<std::uint64_t>(12.0), 2},
        {"- 9.7e-18,", 0xBC665DDE8E688BA7, 9},
    };
    for (const auto& c : cases) {
        Parser p(c.text, "t");
        auto x = p.number();
        ASSERT_TRUE(x) << c.text << ": " << x.error().message;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*x), c.bits) << c.text;
        EXPECT_EQ(p.position(), c.end) << c.text;
    }
}

TEST(LuaReader, ErrorLocation) {
    // A position past the end counts as the end: 99 in "abc" gives column 4. In "a\r\n" followed
    // by é and x, position 5 is two bytes after the line feed, which is column 3. A byte order
    // mark takes three columns like any other three bytes.
    const struct {
        std::string_view text;
        std::size_t pos, line, column;
    } cases[] = {
        {"", 0, 1, 1},
        {"abc", 3, 1, 4},
        {"abc", 99, 1, 4},
        {"a\nb", 2, 2, 1},
        {"a\r\n\xC3\xA9x", 5, 2, 3},
        {"\xEF\xBB\xBFx", 4, 1, 5},
        {"\t\t\n\n", 4, 3, 1},
    };
    for (const auto& c : cases) {
        Parser p(c.text, "f.lua");
        p.set_position(c.pos);
        // fail builds the error from the current position and returns it, so the position must be
        // set before the call.
        const TallowError e = p.fail("boom");
        ASSERT_TRUE(e.location);
        EXPECT_EQ(e.location->line, c.line) << c.text;
        EXPECT_EQ(e.location->column, c.column) << c.text;
        EXPECT_EQ(e.location->source, "f.lua");
        EXPECT_EQ(e.message, "f.lua:" + std::to_string(c.line) + ":" + std::to_string(c.column) +
                                 ": Lua: boom");
    }
    EXPECT_EQ(TallowError::data("s", 3, 14, "Lua: expected ']'").message,
              "s:3:14: Lua: expected ']'");
}

TEST(LuaReader, WordAndDecode) {
    // Offsets: true is at 0 to 3, false_ starts at 5 and nil at 12. word accepts only a whole
    // word, so the underscore makes "false" fail, and the position moves only on success. The
    // second "nil" is asked for at the very end of the text.
    Parser p("true false_ nil", "t");
    EXPECT_TRUE(p.word("true"));
    EXPECT_EQ(p.position(), 4u);
    p.set_position(5);
    EXPECT_FALSE(p.word("false"));
    EXPECT_EQ(p.position(), 5u);
    p.set_position(12);
    EXPECT_TRUE(p.word("nil"));
    EXPECT_FALSE(p.word("nil"));
    // The length is given so that the zero byte and the b behind it take part; decode has to keep
    // them.
    EXPECT_EQ(Parser::decode(std::string_view("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(Parser::decode("\xC3"), "\xEF\xBF\xBD");
}

// A reader that takes the bytes over gives the memory of what it has read back as it goes: what
// it reads, and where it says a fault is, stay those of the reader that only looks.
TEST(LuaReader, TakingTheBytesOverReadsAndLocatesAlike) {
    std::string body;
    // 13 MiB of table rows, so that a good deal of the text has been read, and its memory given
    // back, before the end is reached.
    for (int i = 0; body.size() < (13u << 20); ++i)
        body += "\t{ name = \"row " + std::to_string(i) +
                " with a longer text\", n = " + std::to_string(i) +
                ", [\"k\"] = { 1, 2, 'three' } },\n";
    // A named field whose value spans what is given back.
    const std::string whole =
        "\nDB = { pad = '" + std::string(10000, 'p') + "', list = {\n" + body + "} }\nOther = 5\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"whole", whole},
        {"a fault near the end", whole.substr(0, whole.size() - 12) + "  = }\n"},
        {"a fault on a line of its own", whole + "Last = {\n\t1,\n\t@\n}\n"},
        {"a fault after a long first line", "X = '" + std::string(9u << 20, 'a') + "' Y = ?"},
    };
    for (const auto& [name, text] : cases) {
        auto looked = parse_assignments(text, "Reruzaded.lua");
        // Consumes a copy made for this call, since text belongs to the case and is also what
        // looked was read from.
        auto taken = consume_assignments(std::string(text), "Reruzaded.lua");
        // Both must agree on success first, as the branches below read a value or an error from
        // the two results alike.
        ASSERT_EQ(looked.has_value(), taken.has_value()) << name;
        if (looked)
            EXPECT_EQ(dump(*taken), dump(*looked)) << name;
        else
            EXPECT_EQ(taken.error().message, looked.error().message) << name;
    }
}
