/*
 * Runs the launcher's service client against an in-process test service and checks both
 * directions: what the client sent, read from the service's request log, and what it made of the
 * reply. A test either lets the service answer by itself or plants a reply with `fail` for one
 * method and path. Tests look at the newest log entry right after the call it belongs to, so the
 * order of calls matters. Errors are compared by kind, text or whole value, depending on how much
 * of them is fixed.
 */
#include "api.hpp"

#include "freed_blocks.hpp"
#include "lantern_testing/test_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace quorvane_launcher;
using lantern_testing::Reply;
using lantern_testing::TestService;
namespace json = qv_core::json;

namespace {

// Members are initialised in the order they are declared, so `service` has to come first: `api`
// takes its endpoint and `tokens` are issued by it. Each test gets a fixture of its own, and so a
// fresh request log.
struct ApiFixture : ::testing::Test {
    TestService service;
    Api api{service.endpoint()};
    TestService::Issued tokens = service.issue_tokens();
};

// Sets just status and body; a caller that needs headers or chunking changes the returned value
// before planting it.
Reply body_reply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

const char* account_json =
    R"({"user":{"id":"user-1","name":"Mossbury","image":null},"tier":"pro","beta":true})";

} // namespace

TEST_F(ApiFixture, MeReadsTheAccountWithTokenAndAgent) {
    auto a = api.me(tokens.access);
    ASSERT_TRUE(a) << a.error().text();
    // Two layers: the outer result says whether the call worked, the inner optional whether there
    // is an account. A 401 gives a good outer result with nothing inside.
    ASSERT_TRUE(a->has_value());
    EXPECT_EQ((*a)->user.id, "user-1");
    EXPECT_EQ((*a)->tier, Tier::Pro);
    EXPECT_TRUE((*a)->beta);
    auto log = service.requests_to("/v1/launcher/me");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].header("authorization"), "Bearer " + tokens.access);
    EXPECT_EQ(log[0].header("user-agent"), "quorvane-launcher/0.2.13");
}

TEST_F(ApiFixture, TheTokenLeavesNoUnwipedCopyBehind) {
    // Every copy of the token made for a call (the header value, the header line) is wiped
    // before it is freed, whether the call succeeds or not.
    lantern_testing::watch_freed_blocks(tokens.access);
    // The watch encloses the call alone, and results are checked after both watches have stopped,
    // so strings built for the test's own messages are not counted.
    auto me = api.me(tokens.access);
    int unwiped = lantern_testing::stop_watching_freed_blocks();
    service.expire_access_tokens(); // the service's own copies are not the launcher's
    lantern_testing::watch_freed_blocks(tokens.access);
    auto refused = api.me(tokens.access);
    unwiped += lantern_testing::stop_watching_freed_blocks();
    ASSERT_TRUE(me) << me.error().text();
    // Holds both for an error and for a good answer without an account; what matters here is that
    // an expired token yields no account.
    EXPECT_FALSE(refused && *refused);
    EXPECT_EQ(unwiped, 0);
}

TEST_F(ApiFixture, MeStatusesAndBodies) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<ApiError::Kind> error; // none: success
        // Compared just when `error` is empty: true if an account is expected inside the
        // successful result.
        bool account;
    };
    Reply redirect = body_reply(302, "<html>moved</html>");
    // Points back at the test service, so a client that followed the redirect would leave a
    // request to /elsewhere in the log, which the end of the test looks for.
    redirect.headers = {{"Location", service.base() + "/elsewhere"}};
    Reply oversized;
    // One byte past the limit. The chunked copy below carries no announced length, so there the
    // limit has to be noticed while reading.
    oversized.filler = json_reply_limit + 1;
    Reply oversized_chunked = oversized;
    oversized_chunked.chunked = true;
    Reply trailing_chunked = body_reply(200, std::string(account_json) + " \r\n\t\n");
    trailing_chunked.chunked = true;
    // A 302 is judged by its body: HTML is unexpected, while a valid account is accepted. After
    // the JSON value only whitespace may follow; a second value or stray text spoils the whole
    // reply.
    const Case cases[] = {
        {"401", body_reply(401, "{}"), std::nullopt, false},
        {"500", body_reply(500, "{}"), ApiError::Kind::Status, false},
        {"403", body_reply(403, ""), ApiError::Kind::Status, false},
        {"302 not followed", redirect, ApiError::Kind::Unexpected, false},
        {"302 with account", body_reply(302, account_json), std::nullopt, true},
        {"trailing whitespace", trailing_chunked, std::nullopt, true},
        {"second value", body_reply(200, std::string(account_json) + "{}"),
         ApiError::Kind::Unexpected, false},
        {"trailing text", body_reply(200, std::string(account_json) + "\nx"),
         ApiError::Kind::Unexpected, false},
        {"wrong shape", body_reply(200, R"({"user":1,"tier":"pro"})"), ApiError::Kind::Unexpected,
         false},
        {"oversized with length", oversized, ApiError::Kind::Unexpected, false},
        {"oversized without length", oversized_chunked, ApiError::Kind::Unexpected, false},
    };
    for (const auto& c : cases) {
        // A reply planted without a count is cleared before the next case plants its own, so no
        // case is answered by an earlier one.
        service.clear_faults();
        service.fail("GET", "/v1/launcher/me", c.reply);
        auto a = api.me(tokens.access);
        if (c.error) {
            // Has to be an ASSERT: reading `error()` from a result that holds a value is
            // undefined.
            ASSERT_FALSE(a) << c.name;
            EXPECT_EQ(a.error().kind, *c.error) << c.name << ": " << a.error().text();
        } else {
            ASSERT_TRUE(a) << c.name << ": " << a.error().text();
            EXPECT_EQ(a->has_value(), c.account) << c.name;
        }
    }
    service.clear_faults();
    service.fail("GET", "/v1/launcher/me", body_reply(500, ""));
    EXPECT_EQ(api.me(tokens.access).error().text(),
              "Mossbury\u2019s Lantern answered with HTTP 500");
    EXPECT_TRUE(service.requests_to("/elsewhere").empty());
}

TEST_F(ApiFixture, UnreachableServiceIsNetwork) {
    std::string base = service.base();
    Api gone({"https://127.0.0.1:1", service.ca_file()});
    auto a = gone.me(tokens.access);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, ApiError::Kind::Network);
    // Only the beginning is compared, since the detail in the brackets depends on the cause of the
    // failure.
    EXPECT_TRUE(a.error().text().starts_with("could not reach Mossbury\u2019s Lantern ("))
        << a.error().text();
    EXPECT_EQ(gone.sign_out(tokens.access).error().kind, ApiError::Kind::Network);
    EXPECT_EQ(gone.blob(Tier::Free, std::string(64, 'a'), 10, tokens.access).error().kind,
              ApiError::Kind::Network);
    // A certificate from an authority the client does not trust is a network failure too.
    Api untrusted({base, std::nullopt});
    // Same address as the working client but without the CA file, so trust in the certificate is
    // the one difference.
    EXPECT_EQ(untrusted.me(tokens.access).error().kind, ApiError::Kind::Network);
    // Plain HTTP is never spoken.
    Api plain({"http://127.0.0.1:1", std::nullopt});
    EXPECT_EQ(plain.me(tokens.access).error().kind, ApiError::Kind::Network);
}

TEST_F(ApiFixture, TokenWithLineBreakIsNeverSent) {
    // The last token is given its length of 3 because a plain literal would end at the NUL and
    // leave just "a".
    for (std::string bad :
         {tokens.access + "\r\nX-Evil: 1", std::string("a\nb"), std::string("a\0b", 3)}) {
        auto a = api.me(bad);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind, ApiError::Kind::Network);
    }
    // The error kind alone could also come from a failed exchange; the empty log shows that the
    // token was refused before any request went out.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiFixture, BlobBytesAndStatuses) {
    std::string sha(64, 'c');
    // Nine bytes, starting with a NUL, so the length must be explicit. The space after \x02 also
    // ends the escape; otherwise the "b" would be read as another hex digit.
    service.set_blob("pro", sha, std::string("\0\x01\x02 bytes", 9));
    auto b = api.blob(Tier::Pro, sha, 9, tokens.access);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, std::string("\0\x01\x02 bytes", 9));
    EXPECT_EQ(service.requests().back().path, "/v1/launcher/blobs/pro/" + sha);

    // The blob was stored under "pro" only, so the same hash asked for under the free tier is a
    // 404.
    auto missing = api.blob(Tier::Free, sha, 9, tokens.access);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ApiError::from_status(404));

    auto unauthorised = api.blob(Tier::Pro, sha, 9, "not-a-token");
    ASSERT_FALSE(unauthorised);
    EXPECT_EQ(unauthorised.error().text(), "sign in to continue");

    // A redirect is not followed, and its body is not taken for the file.
    Reply redirect = body_reply(302, "redirect body");
    service.fail("GET", "/v1/launcher/blobs/pro/" + sha, redirect, 1);
    // 13 is the exact length of "redirect body", so the size limit cannot be what refuses this
    // reply; the status has to.
    EXPECT_EQ(api.blob(Tier::Pro, sha, 13, tokens.access).error(), ApiError::from_status(302));

    // A file announced one byte over the limit is refused as a network failure before it is
    // read whole, whatever size its release gives.
    Reply too_large;
    too_large.streamed = blob_limit + 1;
    service.fail("GET", "/v1/launcher/blobs/pro/" + sha, too_large, 1);
    // The size passed in is twice the limit, which leaves `blob_limit` as the bound that applies.
    // The message names it: 268435456 is 256 * 1024 * 1024.
    auto over = api.blob(Tier::Pro, sha, blob_limit * 2, tokens.access);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ApiError::Kind::Network);
    EXPECT_NE(over.error().text().find("larger than 268435456 bytes"), std::string::npos)
        << over.error().text();
}

// A file is read no further than the size its release gives: one byte more fails as a network
// failure naming that size, whether the answer announces its length or comes in chunks.
TEST_F(ApiFixture, BlobIsReadNoFurtherThanItsSize) {
    const std::string sha(64, 'd');
    const std::string path = "/v1/launcher/blobs/free/" + sha;
    service.set_blob("free", sha, std::string(1000, 'b'));
    struct Case {
        std::uint64_t size;
        bool chunked;
        bool fits;
    };
    // The body is 1000 bytes in every case: 1000 fits exactly and 999 is one byte short. Size 0
    // means that no byte is allowed, not that there is no limit.
    for (const Case c : {Case{1000, false, true}, Case{999, false, false}, Case{0, false, false},
                         Case{1000, true, true}, Case{999, true, false}, Case{0, true, false}}) {
        service.clear_faults();
        if (c.chunked) {
            Reply chunks = body_reply(200, std::string(1000, 'b'));
            chunks.chunked = true;
            // Ten pieces of 100 bytes: with size 999 the first nine (900 bytes) fit and the tenth
            // goes over, so the limit is crossed in the middle of the body.
            chunks.chunk_size = 100;
            service.fail("GET", path, chunks);
        }
        auto b = api.blob(Tier::Free, sha, c.size, tokens.access);
        const std::string what = fmt::format("size {}, chunked {}", c.size, c.chunked);
        if (c.fits) {
            ASSERT_TRUE(b) << what << ": " << b.error().text();
            EXPECT_EQ(*b, std::string(1000, 'b')) << what;
            continue;
        }
        ASSERT_FALSE(b) << what;
        EXPECT_EQ(b.error(),
                  ApiError::network(fmt::format("response body is larger than {} bytes", c.size)))
            << what;
    }
}

TEST_F(ApiFixture, ShareUploadsPrettyJsonOrDeletes) {
    auto journal = json::parse(R"({"character":"ab","counts":{"kills":3},"events":[]})");
    ASSERT_TRUE(journal);
    // The pointer chooses the request: a journal is uploaded with POST, null deletes the stored
    // recording.
    ASSERT_TRUE(api.share(tokens.access, &*journal));
    auto post = service.requests().back();
    EXPECT_EQ(post.method, "POST");
    // Members keep the order of the parsed text, nesting indents by two spaces, an empty array
    // stays on one line and no newline follows the last brace.
    EXPECT_EQ(post.body, "{\n  \"character\": \"ab\",\n  \"counts\": {\n    \"kills\": 3\n  },\n"
                         "  \"events\": []\n}");
    EXPECT_EQ(post.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(post.header("content-length"), std::to_string(post.body.size()));
    EXPECT_EQ(service.recording(), post.body);

    ASSERT_TRUE(api.share(tokens.access, nullptr));
    auto del = service.requests().back();
    EXPECT_EQ(del.method, "DELETE");
    EXPECT_TRUE(del.body.empty());
    EXPECT_FALSE(del.header("content-type"));
    EXPECT_FALSE(service.recording());

    service.fail("DELETE", "/v1/launcher/recording", body_reply(302, "moved"), 1);
    // A 302 counts as success when deleting, as it does for sign-out below; a 401 is passed on as
    // an error.
    EXPECT_TRUE(api.share(tokens.access, nullptr));
    service.fail("POST", "/v1/launcher/recording", body_reply(401, ""), 1);
    EXPECT_EQ(api.share(tokens.access, &*journal).error(), ApiError::from_status(401));
}

TEST_F(ApiFixture, SignOutRevokes) {
    ASSERT_TRUE(api.sign_out(tokens.access));
    auto r = service.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.body.empty());
    // A POST without a body still announces its length as 0.
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(service.revoked(), std::vector<std::string>{tokens.access});
    EXPECT_FALSE(service.access_valid(tokens.access));

    service.fail("POST", "/v1/launcher/sign-out", body_reply(302, "x"), 1);
    // This token was not issued by the service; the planted reply decides the outcome.
    EXPECT_TRUE(api.sign_out("whatever"));
    service.fail("POST", "/v1/launcher/sign-out", body_reply(500, "x"), 1);
    EXPECT_EQ(api.sign_out("whatever").error(), ApiError::from_status(500));
}

TEST_F(ApiFixture, ManifestWithRevisionHeaders) {
    std::string body = R"({"contract":2,"channel":"beta","release":"r7","generated_at":1,)"
                       R"("interface":110000,"addons":{}})";
    std::string upper(40, 'A');
    struct Case {
        std::optional<std::string> addon, guides;
        std::optional<std::string> want_addon, want_guides;
    };
    // A revision is kept only if it is 40 hex digits, in the case it was sent. Lengths 39 and 41
    // and a final "g" each give no revision, yet the manifest itself still succeeds.
    const Case cases[] = {
        {upper, "0123456789abcdef0123456789abcdef01234567", upper,
         "0123456789abcdef0123456789abcdef01234567"},
        {std::string(39, 'a'), std::string(41, 'a'), std::nullopt, std::nullopt},
        {std::string(39, 'a') + "g", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        service.set_release("beta", body, c.addon, c.guides);
        auto m = api.manifest("beta", tokens.access);
        ASSERT_TRUE(m) << m.error().text();
        ASSERT_TRUE(m->delivery.single());
        EXPECT_EQ(m->delivery.single()->release, "r7");
        EXPECT_EQ(m->addon_revision, c.want_addon);
        EXPECT_EQ(m->guides_revision, c.want_guides);
    }
    auto r = service.requests().back();
    EXPECT_EQ(r.path, "/v1/manifests/releases/beta");
    EXPECT_EQ(r.query, "split=1");

    // Valid JSON that lacks the other fields of a release: it parses, but fails as a delivery, and
    // the error text must contain `delivery_mismatch`.
    service.set_release("stable", R"({"release":"r7"})", upper, upper);
    auto wrong = api.manifest("stable", tokens.access);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ApiError::Kind::Unexpected);
    EXPECT_NE(wrong.error().text().find(delivery_mismatch), std::string::npos);

    Reply oversized;
    oversized.filler = json_reply_limit + 1;
    oversized.chunked = true;
    service.fail("GET", "/v1/manifests/releases/stable", oversized, 1);
    EXPECT_EQ(api.manifest("stable", tokens.access).error().kind, ApiError::Kind::Unexpected);
    service.fail("GET", "/v1/manifests/releases/stable", body_reply(401, "{}"), 1);
    // Unlike `me`, where a 401 means no account, the manifest call reports it as an error.
    EXPECT_EQ(api.manifest("stable", tokens.access).error(), ApiError::from_status(401));
}
