/*
 * Checks how JSON text becomes typed values and how values become JSON text again. On the reading
 * side, read_text parses a text and hands the tree to the target type; Item and Row take their
 * fields out of it through a Record, and a refusal at either step comes back as one error message.
 * On the writing side, a Writer is driven through chained calls and its str() is compared byte for
 * byte. Strings meet on both sides: they are decoded when read, and escaped and checked for UTF-8
 * when written.
 */
#include "qv_core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace qv_core::json;

namespace {

struct Item {
    std::string name;
    std::uint32_t size = 0;
    bool pro = false;
    std::optional<std::string> note;

    // The conversion read_text<Item> relies on. Field reads do not return errors one by one: a
    // failed read leaves its error in the record, and the reads after it still run.
    static Result<Item> from_json(const Value& v) {
        auto rec = Record::of(v);
        if (!rec)
            return std::unexpected(rec.error());
        Item out;
        out.name = rec->required<std::string>("name");
        out.size = rec->required<std::uint32_t>("size");
        out.pro = rec->with_default<bool>("pro", false);
        // An optional field accepts null as well as absence, and both give nullopt. The plain bool
        // above accepts absence only, so "pro":null is refused.
        out.note = rec->with_default<std::optional<std::string>>("note", std::nullopt);
        // Has to come after the last field read and before out is returned, because a failed read
        // shows only here.
        if (rec->error())
            return std::unexpected(*rec->error());
        return out;
    }
};

// The same record with an array form of one to four items: [name, size, pro, note]. One item
// leaves a required field out, so the reader's own "missing field" shows.
struct Row {
    Item item;

    static Result<Row> from_json(const Value& v) {
        // Takes an object or an array. For an array the order of the calls below is the order of
        // the items, so ["a",7,true] gives name, size and pro and leaves note at its default;
        // swapping two calls would change the array form but not the object form. The length is
        // checked against min and max first.
        return read_record<Row>(v, "a row", {.min = 1, .max = 4}, [](Record& rec, Row& out) {
            out.item.name = rec.required<std::string>("name");
            out.item.size = rec.required<std::uint32_t>("size");
            out.item.pro = rec.with_default<bool>("pro", false);
            out.item.note = rec.with_default<std::optional<std::string>>("note", std::nullopt);
        });
    }
};

} // namespace

TEST(JsonRead, RecordArrayForm) {
    struct Case {
        const char* text;
        const char* error; // the whole message, or nullptr when it reads
        const char* name;
        std::uint32_t size;
        bool pro;
        std::optional<std::string> note;
    };
    // Rows with an error leave out the remaining members, which are not looked at. The array ["a"]
    // passes the length check, since one item is allowed, and then fails on the required size. An
    // array of no items or of five is refused by its length before any item is read.
    const Case cases[] = {
        {R"(["a",7])", nullptr, "a", 7, false, std::nullopt},
        {R"(["a",7,true])", nullptr, "a", 7, true, std::nullopt},
        {R"(["a",7,true,"n"])", nullptr, "a", 7, true, "n"},
        {R"(["a",7,false,null])", nullptr, "a", 7, false, std::nullopt},
        // The object form is still read, with its own rules.
        {R"({"size":7,"name":"a","x":[1]})", nullptr, "a", 7, false, std::nullopt},
        {R"({"name":"a","size":7,"size":7})", "duplicate field `size`"},
        {R"([])", "invalid length 0, expected a row with 1 to 4 elements"},
        {R"(["a",7,true,"n",null])", "invalid length 5, expected a row with 1 to 4 elements"},
        {R"(["a"])", "missing field `size`"},
        {R"([7,7])", "invalid type: an integer `7`, expected a string in field `name`"},
        {R"(["a",-1])", "invalid value: integer `-1`, expected u32 in field `size`"},
        {R"(["a",7,null])", "invalid type: null, expected a boolean in field `pro`"},
        {R"(["a",7,false,5])", "invalid type: an integer `5`, expected a string in field `note`"},
        // The first bad item is the one told.
        {R"([1,-1,null])", "invalid type: an integer `1`, expected a string in field `name`"},
        {R"("a")", "invalid type: string \"a\", expected a row"},
        {R"(null)", "invalid type: null, expected a row"},
        {R"(7)", "invalid type: an integer `7`, expected a row"},
    };
    for (const auto& c : cases) {
        auto row = read_text<Row>(c.text);
        if (c.error) {
            ASSERT_FALSE(row) << c.text;
            EXPECT_EQ(row.error().message, c.error) << c.text;
            // A refused row holds no value, so the field checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(row) << c.text << " -> " << row.error().message;
        EXPECT_EQ(row->item.name, c.name) << c.text;
        EXPECT_EQ(row->item.size, c.size) << c.text;
        EXPECT_EQ(row->item.pro, c.pro) << c.text;
        EXPECT_EQ(row->item.note, c.note) << c.text;
    }
}

// Both limits are inclusive, and the wording of the refusal changes with them: equal limits give
// one number, neighbours give "or", a minimum of 0 gives "at most", and the rest give "to".
TEST(JsonRead, RecordArrayLengths) {
    struct Case {
        Record::Items items;
        std::string accepted; // as the refusal words it
    };
    const Case cases[] = {
        {{.min = 3, .max = 3}, "3"},         {{.min = 2, .max = 3}, "2 or 3"},
        {{.min = 0, .max = 2}, "at most 2"}, {{.min = 0, .max = 0}, "0"},
        {{.min = 1, .max = 4}, "1 to 4"},
    };
    for (const auto& c : cases) {
        // Runs from an empty array to two items past the maximum. For 2 to 3 that means 0 and 1
        // refused, 2 and 3 accepted, 4 and 5 refused.
        for (std::size_t n = 0; n <= c.items.max + 2; ++n) {
            Value array;
            array.kind = Kind::Array;
            // The items are default values; only their number matters to Record::of.
            array.items.resize(n);
            auto rec = Record::of(array, "struct Thing", c.items);
            if (n >= c.items.min && n <= c.items.max) {
                EXPECT_TRUE(rec) << c.accepted << ", " << n << " -> " << rec.error().message;
                continue;
            }
            ASSERT_FALSE(rec) << c.accepted << ", " << n;
            EXPECT_EQ(rec.error().message,
                      fmt::format("invalid length {}, expected struct Thing with {} elements", n,
                                  c.accepted));
        }
    }
}

// An unknown member is passed over whole, even when it holds nested arrays and objects.
TEST(JsonRead, RecordMembersInAnyOrderUnknownSkipped) {
    auto item =
        read_text<Item>(R"( { "size" : 7, "extra": [1, {"x": null}], "name": "a\u00e9" } )");
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->name, "a\xc3\xa9");
    EXPECT_EQ(item->size, 7u);
    EXPECT_FALSE(item->pro);
    EXPECT_FALSE(item->note);
}

TEST(JsonRead, RecordRefusals) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    // An integer field goes by the form of the number, so 1.0 and 1e3 are refused although their
    // values are whole. 4294967296 is 2^32, one more than a u32 can hold. The rows that expect
    // "parse error" fail before any field is looked at.
    const Case cases[] = {
        {R"({"name":"a"})", "missing field `size`"},
        {R"({"name":"a","size":1,"name":"b"})", "duplicate field `name`"},
        {R"({"name":"a","size":1.0})", "size"},
        {R"({"name":"a","size":-1})", "expected u32"},
        {R"({"name":"a","size":1e3})", "size"},
        {R"({"name":"a","size":4294967296})", "expected u32"},
        {R"({"name":"a","size":"1"})", "expected u32"},
        {R"({"name":null,"size":1})", "expected a string"},
        {R"({"name":"a","size":1,"pro":null})", "expected a boolean"},
        {R"(["a",1])", "expected an object"},
        {R"({"name":"a","size":1} x)", "parse error"},
        {R"({"name":"a","size":1)", "parse error"},
        {"{\"name\":\"\xff\",\"size\":1}", "parse error"},
    };
    for (const auto& c : cases) {
        auto item = read_text<Item>(c.text);
        ASSERT_FALSE(item) << c.text;
        EXPECT_NE(item.error().message.find(c.message_part), std::string::npos)
            << c.text << " -> " << item.error().message;
    }
}

// Tests each width at its edge: the last value that fits is read exactly and the next one is
// refused, not wrapped. A double accepts the exponent form that integers refuse, and an integral
// text too.
TEST(JsonRead, IntegerWidthsAndSigns) {
    EXPECT_EQ(read_text<std::uint32_t>("4294967295").value(), 4294967295u);
    EXPECT_EQ(read_text<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
    EXPECT_FALSE(read_text<std::uint64_t>("18446744073709551616"));
    EXPECT_EQ(read_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
    EXPECT_FALSE(read_text<std::int8_t>("128"));
    EXPECT_EQ(read_text<std::int8_t>("-128").value(), -128);
    EXPECT_FALSE(read_text<std::uint16_t>("-1"));
    EXPECT_DOUBLE_EQ(read_text<double>("1e3").value(), 1000.0);
    EXPECT_DOUBLE_EQ(read_text<double>("2").value(), 2.0);
}

TEST(JsonRead, NullIsNotAbsence) {
    EXPECT_EQ(read_text<std::optional<std::string>>("null").value(), std::nullopt);
    EXPECT_FALSE(read_text<std::string>("null"));
    auto item = read_text<Item>(R"({"name":"a","size":1,"note":null})");
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->note);
}

// A map lets the later of two equal keys win, where a record refuses the text as a duplicate
// field.
TEST(JsonRead, MapDuplicateKeysLaterWins) {
    auto m = read_text<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->at("b"), 3);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_FALSE((read_text<std::map<std::string, int>>(R"({"a":"x"})")));
}

TEST(JsonRead, DepthIsBounded) {
    // None of these brackets is closed, yet the refusal must speak of nesting: the depth limit has
    // to stop the reader long before it reaches the end of the text.
    std::string deep(100000, '[');
    auto v = parse(deep);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().message.find("nested"), std::string::npos);
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parse(ok));
}

TEST(JsonWrite, EscapesByteForByte) {
    std::string s = "\"\\/\b\f\n\r\t";
    // Added on its own, because a zero byte inside the literal would end the string there.
    s.push_back('\0');
    s += "\x01\x1f\x7f\xc3\xa9\xe2\x80\x99";
    EXPECT_EQ(quote(s),
              "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\x99\"");
}

// Members keep the order of the calls, while a std::map comes out in byte order, so "B" stands
// before "a". The writer places every comma, and 2.0 keeps its decimal point.
TEST(JsonWrite, CompactMembersInOrderAndSortedMaps) {
    Writer w;
    std::map<std::string, int> m{{"b", 2}, {"B", 1}, {"a", 3}};
    w.begin_object()
        .key("z")
        .number(1)
        .key("list")
        .begin_array()
        .number(-2)
        .string("x")
        .null()
        .boolean(true)
        .begin_object()
        .end_object()
        .end_array()
        .key("map");
    write_map(w, m, [](Writer& ww, int v) { ww.number(v); });
    w.key("f").number(1.5).key("g").number(2.0).end_object();
    EXPECT_EQ(w.str(),
              R"({"z":1,"list":[-2,"x",null,true,{}],"map":{"B":1,"a":3,"b":2},"f":1.5,"g":2.0})");
}

TEST(JsonWrite, ReencodesParsedValueCompactly) {
    auto v = parse(" {\"b\" : [ 1 , 2.50 ] , \"a\" : \"\\u0041\" } ");
    ASSERT_TRUE(v);
    EXPECT_EQ(compact(*v), R"({"b":[1,2.50],"a":"A"})");
}

TEST(JsonWrite, Utf8Validation) {
    EXPECT_TRUE(valid_utf8("plain \xc3\xa9 \xf0\x9f\x8f\xb0"));
    // In turn: a byte UTF-8 does not use, a lead byte with nothing after it, a slash in two bytes
    // where one is enough, the surrogate U+D800, and U+110000, which is one past the last code
    // point.
    for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(valid_utf8(bad));
    }
}

TEST(JsonWrite, WriterTellsTextThatIsNotUtf8) {
    const std::string long_prefix(20, 'x');
    for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        // The bad bytes come once at the very start and once after 20 plain ones, so both a short
        // and a longer scan have to notice them.
        for (const std::string& prefix : {std::string(), long_prefix}) {
            const std::string text = prefix + std::string(bad) + "\"tail";
            Writer as_key;
            as_key.begin_object().key(text).null().end_object();
            EXPECT_FALSE(as_key.all_utf8()) << text;
            // Bad bytes do not stop the writer: the text is still written as quote would write it,
            // and only all_utf8 tells. The quote behind the bad bytes must still be escaped.
            EXPECT_EQ(as_key.str(), "{" + quote(text) + ":null}");
            Writer as_string;
            // The valid string written afterwards must not clear the flag.
            as_string.begin_array().string(text).string("fine").end_array();
            EXPECT_FALSE(as_string.all_utf8()) << text;
        }
    }
    Writer good;
    good.begin_array().string(long_prefix + "\xc3\xa9\xf0\x9f\x8f\xb0\n").end_array();
    EXPECT_TRUE(good.all_utf8());
    EXPECT_EQ(good.str(), "[\"" + long_prefix + "\xc3\xa9\xf0\x9f\x8f\xb0\\n\"]");
}

// The callback appends straight to the output and says by its result whether the value stays. On
// false both the text and the writer's place go back to what they were, so the next value gets the
// right separator.
TEST(JsonWrite, RawFromPlacesSeparatorsAndTakesBackAFailedValue) {
    Writer w;
    w.begin_object().key("a").number(1).key("b");
    // A value that fails half-way leaves no trace: the key still waits for its value.
    EXPECT_FALSE(w.raw_from([](std::string& out) {
        out += "[1,2";
        return false;
    }));
    EXPECT_TRUE(w.raw_from([](std::string& out) {
        out += "[3]";
        return true;
    }));
    w.key("c").begin_array();
    EXPECT_FALSE(w.raw_from([](std::string& out) {
        out += "{";
        return false;
    }));
    w.number(4); // still the first item: no comma in front
    // The callback writes only its 5; raw_from puts the comma after the 4 in front of it.
    EXPECT_TRUE(w.raw_from([](std::string& out) {
        out += "5";
        return true;
    }));
    w.end_array().end_object();
    EXPECT_EQ(w.str(), R"({"a":1,"b":[3],"c":[4,5]})");
}
