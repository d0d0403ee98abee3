/*
 * Checks how a Lua-style table and its helpers behave: insertion order, key identity, typed reads,
 * copying and moving, plus a name map that keeps empty assignments and a byte-to-UTF-8 conversion.
 * Most order checks flatten the table through keys() into a list of strings, so one comparison
 * covers which keys exist, their kind and their sequence. Each test builds its own objects, so
 * tests can run in any order. Within a test the steps build on each other, because a key's
 * position depends on what was set and removed before.
 */
#include "qv_core/lua_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace qv_core::lua_table;

namespace {

// Number keys get a leading "#", so the number 1 prints as "#1" and the text "1" as "1". The cast
// drops fractions and needs a finite value in the range of long long, so a table holding a NaN key
// must not be passed to keys().
std::string key_text(const LuaKey& k) {
    switch (k.kind()) {
    case LuaKey::Kind::Str:
        return std::string(*k.as_str());
    case LuaKey::Kind::Num: {
        const double x = *k.as_num();
        // Both zeros compare equal to 0 and the cast below would lose the sign, so only signbit
        // can tell -0.0 apart.
        if (std::signbit(x) && x == 0)
            return "#-0";
        return "#" + std::to_string(static_cast<long long>(x));
    }
    case LuaKey::Kind::Bool:
        return *k.as_bool() ? "#true" : "#false";
    }
    return "?";
}

std::vector<std::string> keys(const LuaTable& t) {
    std::vector<std::string> out;
    for (const auto& e : t)
        out.push_back(key_text(e.key));
    return out;
}

using V = std::vector<std::string>;

} // namespace

TEST(LuaTable, RemovalKeepsOrderAndReinsertAppends) {
    LuaTable t;
    t.set("a", 1);
    t.set("b", 2);
    t.set("c", 3);
    t.set("b", std::nullopt);
    EXPECT_EQ(keys(t), (V{"a", "c"}));
    EXPECT_EQ(t.get("b"), nullptr);
    // A removed key has lost its place: "b" returns at the end, whereas replacing the value of the
    // present key "a" below leaves it first.
    t.set("b", 4);
    EXPECT_EQ(keys(t), (V{"a", "c", "b"}));
    t.set("a", "new");
    EXPECT_EQ(keys(t), (V{"a", "c", "b"}));
    EXPECT_EQ(t.str("a"), "new");
    t.set("zz", std::nullopt); // absent: nothing changes
    EXPECT_EQ(t.size(), 3u);
}

TEST(LuaTable, NumberKeysAreFloats) {
    LuaTable t;
    t.set(LuaKey(1.0), "one");
    // -0.0 and 0.0 are one key, so the lookup with 0.0 finds this entry, and the later replacement
    // still lists it as "#-0". The text "1" stays separate from the number 1.
    t.set(LuaKey(-0.0), "zero");
    t.set(LuaKey("1"), "text one");
    ASSERT_NE(t.get(LuaKey(1)), nullptr);
    EXPECT_EQ(*t.get(LuaKey(1))->as_str(), "one");
    ASSERT_NE(t.get(LuaKey(0.0)), nullptr);
    EXPECT_EQ(*t.get(LuaKey(0.0))->as_str(), "zero");
    EXPECT_EQ(*t.get("1")->as_str(), "text one");
    EXPECT_EQ(t.size(), 3u);
    // Replacing keeps the key that was stored first.
    t.set(LuaKey(0.0), "again");
    EXPECT_EQ(keys(t), (V{"#1", "#-0", "1"}));

    // NaN is unequal to itself under plain ==, so the table needs its own rule: every NaN tried
    // here is the same key, even one built with another sign and payload.
    t.set(LuaKey(std::numeric_limits<double>::quiet_NaN()), "nan");
    const double other_nan = -std::nan("7");
    ASSERT_NE(t.get(LuaKey(other_nan)), nullptr);
    EXPECT_EQ(*t.get(LuaKey(other_nan))->as_str(), "nan");

    t.set(LuaKey(true), 1);
    EXPECT_EQ(t.get("true"), nullptr);
    EXPECT_NE(t.get(LuaKey(true)), nullptr);
}

TEST(LuaTable, TypedAccessors) {
    LuaTable t;
    // int32 gives a value only for whole numbers and clamps those outside the range: 3e9 becomes
    // 2147483647 and -3e9 becomes -2147483648. Infinities clamp too, while 7.5, -2.5 and NaN give
    // none. The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // a 32-bit int.
    const struct {
        const char* name;
        double x;
        std::optional<std::int32_t> want;
    } ints[] = {
        {"seven", 7.0, 7},
        {"half", 7.5, std::nullopt},
        {"big", 3e9, 2147483647},
        {"small", -3e9, -2147483647 - 1},
        {"huge", 1e10, 2147483647},
        {"inf", std::numeric_limits<double>::infinity(), 2147483647},
        {"-inf", -std::numeric_limits<double>::infinity(), -2147483647 - 1},
        {"nan", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"negzero", -0.0, 0},
        {"max", 2147483647.0, 2147483647},
        {"min", -2147483648.0, -2147483647 - 1},
        {"-frac", -2.5, std::nullopt},
    };
    for (const auto& c : ints)
        t.set(c.name, c.x);
    for (const auto& c : ints)
        EXPECT_EQ(t.int32(c.name), c.want) << c.name;

    t.set("text7", "7");
    t.set("flag", false);
    t.set("sub", LuaTable());
    // Typed reads do not convert: the text "7" is no int32 and the number 7 is no text. has() asks
    // about presence, so a stored false still counts.
    EXPECT_EQ(t.int32("text7"), std::nullopt);
    EXPECT_EQ(t.int32("missing"), std::nullopt);
    EXPECT_EQ(t.str("seven"), std::nullopt);
    EXPECT_EQ(t.str("text7"), "7");
    EXPECT_TRUE(t.has("flag"));
    EXPECT_TRUE(t.has("sub"));
    EXPECT_FALSE(t.has("missing"));
    ASSERT_NE(t.get("sub")->as_table(), nullptr);
    EXPECT_EQ(t.get("flag")->as_bool(), false);
}

TEST(LuaTable, LargeTablesKeepEveryRuleThroughTheIndex) {
    LuaTable t;
    const int n = 5000;
    // Number and text keys alternate, and the text keys hold negated values, so a lookup that
    // confused the two kinds would return the wrong sign.
    for (int i = 1; i <= n; ++i) {
        t.set(LuaKey(i), i);
        t.set(LuaKey(std::to_string(i)), -i);
    }
    ASSERT_EQ(t.size(), 2u * n);
    // Remove every number key but the multiples of 7, then put some back.
    for (int i = 1; i <= n; ++i)
        if (i % 7 != 0)
            t.set(LuaKey(i), std::nullopt);
    // Number 1 was just removed, so it is appended after everything else. Text "14" was never
    // removed, so it keeps its place and only its value changes.
    t.set(LuaKey(1), "back");
    t.set(LuaKey("14"), "replaced");

    // The expected order is "1" to "6", then "#7", "7", "8" and so on, with "#1" last: 5000 texts,
    // 714 multiples of 7 and one returned key, 5715 in all.
    std::vector<std::string> want;
    for (int i = 1; i <= n; ++i) {
        if (i % 7 == 0)
            want.push_back("#" + std::to_string(i));
        want.push_back(std::to_string(i));
    }
    want.push_back("#1");
    EXPECT_EQ(keys(t), want);
    EXPECT_EQ(t.size(), want.size());
    EXPECT_EQ(*t.get(LuaKey(14))->as_num(), 14.0);
    EXPECT_EQ(*t.get("14")->as_str(), "replaced");
    EXPECT_EQ(t.get(LuaKey(15)), nullptr);
    EXPECT_EQ(*t.get(LuaKey(1))->as_str(), "back");

    const LuaTable copy = t;
    EXPECT_EQ(keys(copy), want);
    EXPECT_EQ(*copy.get("2")->as_num(), -2.0);
}

TEST(LuaTable, RemovingFromTheFrontDoesNotShiftTheRest) {
    // Quadratic removal would move ~10^10 entries here.
    LuaTable t;
    const int n = 200000;
    for (int i = 0; i < n; ++i)
        t.set(LuaKey(i), i);
    for (int i = 0; i < n - 3; ++i) {
        t.set(LuaKey(i), std::nullopt);
        // Halfway, at i = 100000, keys 0 to 100000 are gone: 99999 entries remain and begin() must
        // already point at key 100001, not at a removed entry.
        if (i == n / 2) {
            ASSERT_EQ(t.size(), static_cast<std::size_t>(n - i - 1));
            ASSERT_EQ(*t.begin()->key.as_num(), i + 1.0);
        }
    }
    EXPECT_EQ(keys(t), (V{"#" + std::to_string(n - 3), "#" + std::to_string(n - 2),
                          "#" + std::to_string(n - 1)}));
}

// Unlike LuaTable::set, assigning nullopt here does not remove the name. "x" keeps its first
// position with an empty value, so get() has two distinct answers: null for an unknown name, and a
// pointer to an empty optional for a name assigned nil.
TEST(NameMap, KeepsNilAssignmentsInFirstPosition) {
    NameMap m;
    m.assign("x", LuaValue(1));
    m.assign("y", std::nullopt);
    m.assign("x", std::nullopt);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, "x");
    ASSERT_NE(m.get("x"), nullptr);
    EXPECT_FALSE(m.get("x")->has_value());
    EXPECT_TRUE(m.contains("y"));
    EXPECT_FALSE(m.contains("z"));
}

// Each byte is taken as the code point of the same number and written as UTF-8, so text that is
// already UTF-8 gets encoded again: C3 A9 becomes C3 83 C2 A9. The explicit lengths keep the
// leading NUL, which would otherwise end the literal.
TEST(Latin1, EveryByteBecomesOneCharacter) {
    EXPECT_EQ(latin1("ab"), "ab");
    EXPECT_EQ(latin1("\xC3\xA9"), "\xC3\x83\xC2\xA9");
    EXPECT_EQ(latin1(std::string_view("\0\xFF", 2)), std::string("\0\xC3\xBF", 3));
}

TEST(LuaTable, TextOfEveryLengthRoundTripsAsKeyAndValue) {
    // Short text is kept inline and longer text on the heap; both must behave the same.
    LuaTable t;
    std::vector<std::string> texts;
    // Lengths cluster around small sizes where storage may change. The suffix adds two bytes, and
    // each value is one byte longer than its key, so key and value can fall on different sides of
    // a limit.
    for (const std::size_t n : {0, 1, 3, 4, 7, 8, 13, 14, 15, 16, 31, 100}) {
        texts.push_back(std::string(n, 'k'));
        texts.push_back(std::string(n, 'k') + "\xC3\xA9");
    }
    texts.push_back(std::string("a\0", 2)); // differs from "a" only by a NUL
    texts.push_back("a");
    for (const auto& s : texts)
        t.set(LuaKey(s), LuaValue(s + "!"));
    // Holds only because no text occurs twice in the list; a duplicate added above would replace
    // an entry instead of adding one.
    ASSERT_EQ(t.size(), texts.size());
    for (const auto& s : texts) {
        ASSERT_NE(t.get(LuaKey(std::string_view(s))), nullptr) << s;
        EXPECT_EQ(*t.get(LuaKey(s))->as_str(), s + "!");
        EXPECT_EQ(t.str(s), s + "!");
    }
    EXPECT_FALSE(LuaKey(std::string_view("a\0", 2)) == LuaKey("a"));
    EXPECT_TRUE(LuaKey(std::string(14, 'x')) == LuaKey::from(std::string(14, 'x')));
    EXPECT_FALSE(LuaKey(std::string(14, 'x')) == LuaKey(std::string(15, 'x')));
}

TEST(LuaTable, CopiesAreDeepAndMovesLeaveAnEmptyTable) {
    LuaTable inner;
    inner.set("long", "a text that is longer than the inline limit");
    inner.set("n", 2);
    LuaTable outer;
    outer.set("inner", std::move(inner));
    outer.set("s", "short");

    // Taken before "s" is removed from the original, so the copy must still list both entries
    // afterwards.
    LuaTable copy = outer;
    outer.set("s", std::nullopt);
    const LuaValue* in = outer.get("inner");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(copy.get("inner"), nullptr);
    EXPECT_EQ(copy.str("s"), "short");
    EXPECT_EQ(copy.get("inner")->as_table()->str("long"),
              "a text that is longer than the inline limit");
    EXPECT_EQ(keys(copy), (V{"inner", "s"}));

    // Copies the table into the value, leaving `copy` intact for the move further down; only `v`
    // is moved from here.
    LuaValue v(copy);
    LuaValue w(std::move(v));
    ASSERT_NE(w.as_table(), nullptr);
    EXPECT_EQ(w.as_table()->size(), 2u);

    LuaTable moved = std::move(copy);
    EXPECT_EQ(copy.size(), 0u); // NOLINT(bugprone-use-after-move): documented empty state
    EXPECT_EQ(moved.size(), 2u);
}
