/*
 * Pins down the JSON that the launcher reads and writes, together with its error wording. Accounts
 * are read from object or array form and written in one fixed form, and a Delivery is read as
 * either a single manifest or a split pair. Failures are checked by message as well as by outcome,
 * so rewording an error can break these tests. The samples are built by joining JSON fragments, so
 * commas and braces have to line up across the pieces.
 */
#include "api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace quorvane_launcher;
namespace json = qv_core::json;

namespace {
const char* user = R"({"id":"u1","name":"Moss","image":"https://img/a.png"})";
}

TEST(AccountRead, Cases) {
    struct Case {
        std::string text;
        // When this is false, beta and image are ignored and only error_part is compared.
        bool ok;
        bool beta;
        std::optional<std::string> image;
        std::string error_part;
    };
    // A std::string is needed here because two character pointers cannot be joined with +.
    std::string u = user;
    // An absent beta means false, but a null one is an error; an absent image and a null one both
    // give nullopt. Unknown members are skipped at any depth shown, while a repeated tier is
    // refused. In array form Account may leave out its last element, but User needs all three,
    // with null standing for no image.
    const Case cases[] = {
        {R"({"user":)" + u + R"(,"tier":"pro"})", true, false, "https://img/a.png", ""},
        {R"({"tier":"free","beta":true,"user":)" + u + "}", true, true, "https://img/a.png", ""},
        {R"({"user":)" + u + R"(,"tier":"pro","beta":null})", false, false, {}, "beta"},
        {R"({"user":{"id":"u1","name":"Moss"},"tier":"pro"})", true, false, std::nullopt, ""},
        {R"({"user":{"id":"u1","name":"Moss","image":null},"tier":"pro"})", true, false,
         std::nullopt, ""},
        {R"({"user":{"id":"u1","name":"Moss","image":5},"tier":"pro"})", false, false, {}, "image"},
        {R"({"user":{"id":7,"name":"Moss"},"tier":"pro"})", false, false, {}, "id"},
        {R"({"user":{"id":"u1","name":"Moss","x":{"y":[1,{"z":null}]}},"tier":"pro","w":[[]]})",
         true, false, std::nullopt, ""},
        {R"({"user":)" + u + R"(,"tier":"pro","tier":"free"})", false, false, {}, "tier"},
        {R"({"user":)" + u + R"(,"tier":"gold"})", false, false, {}, "gold"},
        {R"({"tier":"pro"})", false, false, {}, "missing field `user`"},
        {R"([)" + u + R"(,"pro"])", true, false, "https://img/a.png", ""},
        {R"([)" + u + R"(,"pro",true])", true, true, "https://img/a.png", ""},
        {R"([)" + u + R"(])", false, false, {}, "expected struct Account with 2 or 3 elements"},
        {R"({"user":["u1","Moss"],"tier":"pro"})", false, false, {}, "struct User with 3 elements"},
        {R"({"user":["u1","Moss",null],"tier":"pro"})", true, false, std::nullopt, ""},
        {R"("account")", false, false, {}, "struct Account"},
        {R"({"user":"u1","tier":"pro"})", false, false, {}, "struct User"},
    };
    for (const auto& c : cases) {
        auto a = json::read_text<Account>(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text << (a ? "" : " -> " + a.error().message);
        if (a) {
            EXPECT_EQ(a->beta, c.beta) << c.text;
            EXPECT_EQ(a->user.image, c.image) << c.text;
            EXPECT_EQ(a->user.id, "u1");
        } else {
            // Matches a fragment only, so the rest of the message may change freely.
            EXPECT_NE(a.error().message.find(c.error_part), std::string::npos)
                << c.text << " -> " << a.error().message;
        }
    }
}

TEST(AccountWrite, MemberOrderAndNullImage) {
    // The quote in the name checks escaping. The missing image must be written as null and the
    // false beta written out, not left out.
    Account a{User{"u1", "Mo\"ss", std::nullopt}, Tier::Pro, false};
    EXPECT_EQ(a.to_json(),
              R"({"user":{"id":"u1","name":"Mo\"ss","image":null},"tier":"pro","beta":false})");
    a.user.image = "https://img";
    a.tier = Tier::Free;
    a.beta = true;
    EXPECT_EQ(
        a.to_json(),
        R"({"user":{"id":"u1","name":"Mo\"ss","image":"https://img"},"tier":"free","beta":true})");
}

TEST(ApiErrorText, Variants) {
    EXPECT_EQ(ApiError::network("timeout").text(),
              "could not reach Mossbury\u2019s Lantern (timeout)");
    // 401 has a sentence of its own without the number, whereas 500 is reported by its status
    // code.
    EXPECT_EQ(ApiError::from_status(401).text(), "sign in to continue");
    EXPECT_EQ(ApiError::from_status(500).text(), "Mossbury\u2019s Lantern answered with HTTP 500");
    EXPECT_EQ(ApiError::unexpected("bad").text(),
              "Mossbury\u2019s Lantern sent something unexpected (bad)");
}

TEST(PrettyJson, TwoSpaceForm) {
    // Members stay in input order (b before a), empty containers stay on one line, and 1.50 keeps
    // its trailing zero, which a round trip through a double would lose.
    auto v = json::parse(R"({"b":[1,{"c":"x\n"}],"a":{},"e":[],"n":null,"t":true,"f":1.50})");
    ASSERT_TRUE(v);
    EXPECT_EQ(pretty_json(*v), "{\n  \"b\": [\n    1,\n    {\n      \"c\": \"x\\n\"\n    }\n  ],\n"
                               "  \"a\": {},\n  \"e\": [],\n  \"n\": null,\n  \"t\": true,\n"
                               "  \"f\": 1.50\n}");
}

namespace {
std::string manifest_json(std::string_view release) {
    // Doubled braces are literal ones to fmt, so only the release is filled in. It goes in
    // unescaped and must not contain quotes or backslashes.
    return fmt::format(R"({{"contract":2,"channel":"stable","release":"{}","generated_at":1,)"
                       R"("interface":110000,"addons":{{"A":{{"tier":"free","files":{{}}}}}}}})",
                       release);
}
} // namespace

TEST(DeliveryRead, Forms) {
    std::string core = manifest_json("core-1");
    std::string guides = manifest_json("guides-1");
    auto split = [&](std::string_view numbers, std::string_view extra = "") {
        // Nothing separates numbers from extra, so a non-empty extra has to start with its own
        // comma.
        return fmt::format(R"({{"core":{},"guides":{},{}{}}})", core, guides, numbers, extra);
    };
    // A bare manifest wins even with "core" and "guides" beside it.
    auto single = json::read_text<Delivery>(core.substr(0, core.size() - 1) + R"(,"core":)" + core +
                                            R"(,"guides":)" + guides + "}");
    ASSERT_TRUE(single) << single.error().message;
    ASSERT_TRUE(single->single());
    EXPECT_EQ(single->single()->release, "core-1");

    // 4294967295 is the largest 32-bit unsigned value and must be accepted; one more is refused in
    // the list below.
    auto s = json::read_text<Delivery>(
        split(R"("minimum":1,"maximum":4294967295,"format":3)", R"(,"x":{"y":[1]})"));
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->split());
    EXPECT_EQ(s->split()->core.release, "core-1");
    EXPECT_EQ(s->split()->guides.release, "guides-1");
    EXPECT_EQ(s->split()->maximum, 4294967295u);
    EXPECT_EQ(s->split()->format, 3u);

    // Bounds and format must be written as plain integers: 1.0 and 1e0 are refused although both
    // equal 1. A missing format, a repeated minimum and empty manifests fail too, all with the
    // same delivery_mismatch text in place of a field-specific error.
    for (std::string bad : {
             split(R"("minimum":-1,"maximum":2,"format":3)"),
             split(R"("minimum":1,"maximum":4294967296,"format":3)"),
             split(R"("minimum":1.0,"maximum":2,"format":3)"),
             split(R"("minimum":1e0,"maximum":2,"format":3)"),
             split(R"("minimum":1,"maximum":2)"),
             split(R"("minimum":1,"minimum":1,"maximum":2,"format":3)"),
             std::string(R"([1,2,3])"),
             std::string(R"({"core":{},"guides":{},"minimum":1,"maximum":2,"format":3})"),
         }) {
        auto d = json::read_text<Delivery>(bad);
        ASSERT_FALSE(d) << bad;
        EXPECT_EQ(d.error().message, delivery_mismatch) << bad;
    }
    // A syntax error is the parser's own.
    auto broken = json::read_text<Delivery>("{");
    // Stops here if parsing succeeded, since the next line reads error(), which requires a failed
    // result.
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message, delivery_mismatch);
}
