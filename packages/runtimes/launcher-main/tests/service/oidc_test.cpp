/*
 * Runs the sign-in client of oidc.hpp against a scripted service and a scripted browser. A test
 * sets switches on the service, signs in through the fixture, and checks the returned tokens or
 * error together with what the service logged and the browser received. Switches stay set until
 * changed, so tests that sign in repeatedly put them back where a later case needs it. Which error
 * text comes back matters, because it tells how far the sign-in got. The last two tests leave the
 * browser out and call refresh() and Transport directly.
 */
#include "oidc.hpp"

#include "lantern_testing/browser.hpp"
#include "lantern_testing/ed25519.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/test_service.hpp"

#include <gtest/gtest.h>

using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::AuthorizeMode;
using lantern_testing::IdTokenFault;
using lantern_testing::Reply;
using lantern_testing::ScriptedBrowser;
using lantern_testing::SigningKey;
using lantern_testing::TempDir;
using lantern_testing::TestService;

namespace {

// The browser is built from the service, so it has to stay declared after it. GoogleTest makes a
// new fixture for each test, while sign-ins within one test share the service, its settings and
// the data directory.
struct OidcFixture : ::testing::Test {
    TestService service;
    TempDir data;
    ScriptedBrowser browser{service};

    // Joins the browser once login() has returned, so that its visits and failure text are
    // complete before a test reads them.
    std::expected<Tokens, std::string> sign_in(std::chrono::milliseconds wait = 10s) {
        auto r = oidc::login(service.endpoint(), data.path(), browser, wait);
        browser.join();
        return r;
    }
};

} // namespace

TEST_F(OidcFixture, FullSignIn) {
    auto before = std::chrono::system_clock::now();
    auto t = sign_in();
    ASSERT_TRUE(t) << t.error() << " / " << browser.failure;
    EXPECT_TRUE(service.access_valid(std::string(t->access_token.view())));
    EXPECT_TRUE(service.refresh_valid(std::string(t->refresh_token.view())));
    // The expiry is counted from some moment between `before` and now, so adding 255 s to both
    // ends brackets it without assuming how long the sign-in took.
    EXPECT_GE(t->expires_at, before + 255s);
    EXPECT_LE(t->expires_at, std::chrono::system_clock::now() + 255s);

    // The browser saw the success page.
    ASSERT_EQ(browser.visits.size(), 1u);
    EXPECT_NE(browser.visits[0].answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(browser.visits[0].answer.find("Return to the launcher"), std::string::npos);

    // The authorization URL.
    auto authorize = service.requests_to("/api/auth/oauth2/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    const auto& a = authorize[0];
    EXPECT_EQ(a.param("response_type"), "code");
    EXPECT_EQ(a.param("client_id"), "lantern-desktop");
    EXPECT_EQ(a.param("scope"), "openid profile offline_access launcher");
    EXPECT_EQ(a.param("prompt"), "login");
    EXPECT_EQ(a.param("code_challenge_method"), "S256");
    // The port can differ from run to run, so only the fixed parts are compared here. The token
    // request is checked further down to repeat the whole address, as OAuth requires.
    EXPECT_TRUE(a.param("redirect_uri")->starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(a.param("redirect_uri")->ends_with("/callback"));
    EXPECT_GE(a.param("state")->size(), 22u);
    EXPECT_GE(a.param("nonce")->size(), 22u);

    // Installation headers on the token request only.
    std::string id = lantern_testing::read_file(data / "installation-id");
    // Comparing has_value() with `token` checks both directions: the headers must be on the token
    // request and must be missing from every other one.
    for (const auto& r : service.requests()) {
        bool token = r.path == "/api/auth/oauth2/token";
        EXPECT_EQ(r.header("x-lantern-install").has_value(), token) << r.path;
        EXPECT_EQ(r.header("x-lantern-platform").has_value(), token) << r.path;
        EXPECT_EQ(r.header("x-lantern-version").has_value(), token) << r.path;
        // The authorize request is sent by the browser, not by the sign-in client, so its user
        // agent is not checked.
        if (r.path != "/api/auth/oauth2/authorize") {
            EXPECT_FALSE(r.header("user-agent")) << r.path; // the sign-in client sends none
        }
        if (token) {
            EXPECT_EQ(r.header("x-lantern-install"), id);
            EXPECT_EQ(r.header("x-lantern-platform"), "linux");
            EXPECT_EQ(r.header("x-lantern-version"), "0.2.13");
            EXPECT_EQ(r.param("grant_type"), "authorization_code");
            EXPECT_EQ(r.param("redirect_uri"), a.param("redirect_uri"));
            EXPECT_EQ(r.param("client_id"), "lantern-desktop");
        }
    }

    // Two sign-ins use different states and nonces.
    auto again = sign_in();
    ASSERT_TRUE(again) << again.error();
    auto second = service.requests_to("/api/auth/oauth2/authorize").back();
    EXPECT_NE(second.param("state"), a.param("state"));
    EXPECT_NE(second.param("nonce"), a.param("nonce"));
    EXPECT_NE(second.param("code_challenge"), a.param("code_challenge"));
}

TEST_F(OidcFixture, EverySigningKeyType) {
    for (auto key : {SigningKey::Rs256, SigningKey::Ps256, SigningKey::Es256, SigningKey::EdDsa}) {
        service.set_signing_key(key);
        auto t = sign_in();
        EXPECT_TRUE(t) << static_cast<int>(key) << ": " << (t ? "" : t.error());
    }
}

TEST_F(OidcFixture, BadIdTokensAreRefused) {
    const IdTokenFault faults[] = {
        IdTokenFault::WrongAudience,  IdTokenFault::SeveralAudiencesWithoutAzp,
        IdTokenFault::WrongAzp,       IdTokenFault::Expired,
        IdTokenFault::IssuedInFuture, IdTokenFault::MissingExp,
        IdTokenFault::MissingIat,     IdTokenFault::MissingSub,
        IdTokenFault::WrongIssuer,    IdTokenFault::WrongNonce,
        IdTokenFault::AlgNone,        IdTokenFault::Hs256WithPublicKey,
        IdTokenFault::UnknownKid,     IdTokenFault::KeyTypeMismatch,
        IdTokenFault::BadAtHash,      IdTokenFault::BadSignature,
        IdTokenFault::CritHeader,     IdTokenFault::ScalarPlusOrder,
    };
    // Each fault must give the same general message, so the result does not tell which check
    // refused the token.
    for (auto f : faults) {
        service.set_id_token_fault(f);
        auto t = sign_in();
        ASSERT_FALSE(t) << "fault " << static_cast<int>(f) << " was accepted";
        EXPECT_EQ(t.error(), oidc::invalid_response) << static_cast<int>(f);
    }
    // Without an at_hash nothing is compared; EdDSA's hash is SHA-512.
    service.set_id_token_fault(IdTokenFault::None);
    // With the fault cleared, this sign-in has only the missing hash to set it apart, and it is
    // accepted. The hash is then turned on again with an EdDSA key and a wrong value, which has to
    // be refused.
    service.set_at_hash(false);
    EXPECT_TRUE(sign_in());
    service.set_at_hash(true);
    service.set_signing_key(SigningKey::EdDsa);
    service.set_id_token_fault(IdTokenFault::BadAtHash);
    EXPECT_EQ(sign_in().error(), oidc::invalid_response);
}

TEST_F(OidcFixture, Ed25519KeysOfSmallOrderSignNothing) {
    // The issuer publishes a key of small order and an ID token whose signature OpenSSL's verify
    // alone accepts under it, although no private key exists.
    service.set_signing_key(SigningKey::EdDsa);
    for (const std::string& key : lantern_testing::small_order_keys()) {
        service.set_small_order_ed25519_key(key);
        auto t = sign_in();
        ASSERT_FALSE(t) << "a token under a key of small order was accepted";
        EXPECT_EQ(t.error(), oidc::invalid_response);
    }
    // With the ordinary key back the same algorithm is accepted, which shows that the refusals
    // above were due to the keys and not to EdDSA.
    service.set_small_order_ed25519_key(std::nullopt);
    EXPECT_TRUE(sign_in());
}

TEST_F(OidcFixture, AlgorithmMustBeAnnouncedByDiscovery) {
    // The service's key at this point is not an ES256 key, so its token is refused because the
    // algorithm is not on the list. Once the key is changed to ES256, the same discovery document
    // is enough.
    service.set_discovery_member("id_token_signing_alg_values_supported", R"(["ES256"])");
    EXPECT_EQ(sign_in().error(), oidc::invalid_response);
    service.set_signing_key(SigningKey::Es256);
    EXPECT_TRUE(sign_in());
}

TEST_F(OidcFixture, DiscoveryFailures) {
    std::string iss = service.issuer();
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string_view message;
        // Tells at which stage the failure shows: false where sign-in stops before the browser
        // opens, true where the fault only matters once a redirect has come back.
        bool browser_opened;
    };
    // The key-set address, the signing algorithms and the authorization endpoint are judged before
    // the browser is opened, the last with a different message. The token endpoint is not judged
    // until after the browser has been used: a wrong address ends as sign_in_expired, a missing
    // one as invalid_response.
    std::vector<Case> cases = {
        {"jwks elsewhere",
         [&] { service.set_discovery_member("jwks_uri", "\"" + iss + "/keys\""); },
         oidc::cannot_verify, false},
        {"issuer with slash", [&] { service.set_discovery_member("issuer", "\"" + iss + "/\""); },
         oidc::cannot_verify, false},
        {"no signing algorithms",
         [&] {
             service.set_discovery_member("id_token_signing_alg_values_supported", std::nullopt);
         },
         oidc::cannot_verify, false},
        {"discovery 500",
         [&] {
             Reply r;
             r.status = 500;
             service.fail("GET", "/api/auth/.well-known/openid-configuration", r);
         },
         oidc::cannot_verify, false},
        {"discovery as html",
         [&] {
             Reply r;
             r.content_type = "text/html";
             r.body = "{}";
             service.fail("GET", "/api/auth/.well-known/openid-configuration", r);
         },
         oidc::cannot_verify, false},
        {"300 KB key set",
         [&] {
             Reply r;
             r.body = R"({"keys":[],"pad":")" + std::string(300'000, 'p') + "\"}";
             service.fail("GET", "/api/auth/jwks", r);
         },
         oidc::cannot_verify, false},
        {"authorize with slash",
         [&] {
             service.set_discovery_member("authorization_endpoint",
                                          "\"" + iss + "/oauth2/authorize/\"");
         },
         oidc::invalid_response, false},
        {"token endpoint elsewhere",
         [&] { service.set_discovery_member("token_endpoint", "\"" + iss + "/oauth2/token2\""); },
         oidc::sign_in_expired, true},
        {"no token endpoint", [&] { service.set_discovery_member("token_endpoint", std::nullopt); },
         oidc::invalid_response, true},
    };
    for (auto& c : cases) {
        service.clear_faults();
        // Back to the correct document before each case.
        service.set_discovery_member("issuer", "\"" + iss + "\"");
        service.set_discovery_member("jwks_uri", "\"" + iss + "/jwks\"");
        service.set_discovery_member("authorization_endpoint", "\"" + iss + "/oauth2/authorize\"");
        service.set_discovery_member("token_endpoint", "\"" + iss + "/oauth2/token\"");
        service.set_discovery_member("id_token_signing_alg_values_supported",
                                     R"(["RS256","PS256","ES256","EdDSA"])");
        c.setup();
        // Openings add up over sign-ins, so they are cleared to make browser_opened refer to this
        // case alone.
        browser.opened.clear();
        auto t = sign_in();
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error(), c.message) << c.name;
        EXPECT_EQ(!browser.opened.empty(), c.browser_opened) << c.name;
    }
    // The refused key-set address was never asked for.
    EXPECT_TRUE(service.requests_to("/api/auth/keys").empty());
    EXPECT_TRUE(service.requests_to("/api/auth/oauth2/token2").empty());
}

TEST_F(OidcFixture, BrowserAndProviderOutcomes) {
    browser.refuse_open = true;
    EXPECT_EQ(sign_in().error(), oidc::cannot_open_browser);
    browser.refuse_open = false;

    service.set_authorize_mode(AuthorizeMode::Deny);
    EXPECT_EQ(sign_in().error(), "sign-in did not finish (access denied)");
    service.set_authorize_mode(AuthorizeMode::NoCode);
    EXPECT_EQ(sign_in().error(), "sign-in did not finish (no code)");

    // A redirect without "iss" is answered 400 and ignored; the wait then runs out.
    service.set_authorize_mode(AuthorizeMode::OmitIss);
    EXPECT_EQ(sign_in(500ms).error(), "sign-in timed out; try again");
    ASSERT_FALSE(browser.visits.empty());
    EXPECT_TRUE(browser.visits.back().answer.starts_with("HTTP/1.1 400 Bad Request\r\n"));

    // A favicon request and a stale tab first, then the real redirect.
    service.set_authorize_mode(AuthorizeMode::Normal);
    // Visits add up over sign-ins; clearing them makes the indexes below start at this one. Three
    // are expected: the two requests in `before`, in order, then the redirect.
    browser.visits.clear();
    browser.before = {"GET /favicon.ico HTTP/1.1\r\n\r\n",
                      "GET /callback?code=old&state=stale&iss=x HTTP/1.1\r\n\r\n"};
    auto t = sign_in();
    ASSERT_TRUE(t) << t.error();
    ASSERT_EQ(browser.visits.size(), 3u);
    EXPECT_TRUE(browser.visits[0].answer.starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(browser.visits[1].answer.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(browser.visits[2].answer.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(OidcFixture, TokenAnswerFailures) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string_view message;
    };
    // Two messages divide the table. A JSON answer that lacks a needed member gives
    // invalid_response, while an exchange that fails as such (an error status, a redirect, a body
    // that is not JSON or is too long) gives sign_in_expired.
    std::vector<Case> cases = {
        {"no refresh token", [&] { service.set_omit_refresh_token(true); }, oidc::invalid_response},
        {"no lifetime", [&] { service.set_expires_in(std::nullopt); }, oidc::invalid_response},
        {"no id token", [&] { service.set_omit_id_token(true); }, oidc::invalid_response},
        {"invalid_grant",
         [&] {
             Reply r;
             r.status = 400;
             r.body = R"({"error":"invalid_grant"})";
             service.fail("POST", "/api/auth/oauth2/token", r);
         },
         oidc::sign_in_expired},
        {"not json",
         [&] {
             Reply r;
             r.body = "<html>";
             service.fail("POST", "/api/auth/oauth2/token", r);
         },
         oidc::sign_in_expired},
        {"over the limit",
         [&] {
             Reply r;
             // One byte over the limit. A chunked answer has no Content-Length, so the limit has
             // to be applied to the bytes as they arrive, not to a declared length.
             r.filler = oidc::answer_limit + 1;
             r.chunked = true;
             service.fail("POST", "/api/auth/oauth2/token", r);
         },
         oidc::sign_in_expired},
        {"redirect",
         [&] {
             Reply r;
             r.status = 302;
             // The target is the token endpoint itself, an address the client does use, so it is
             // the redirect as such that has to be refused.
             r.headers = {{"Location", service.base() + "/api/auth/oauth2/token"}};
             service.fail("POST", "/api/auth/oauth2/token", r);
         },
         oidc::sign_in_expired},
    };
    for (auto& c : cases) {
        service.clear_faults();
        // Cases set these switches directly and not through fail(), so they are put back one by
        // one alongside clear_faults().
        service.set_omit_refresh_token(false);
        service.set_expires_in(3600);
        service.set_omit_id_token(false);
        c.setup();
        auto t = sign_in();
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error(), c.message) << c.name;
    }
}

// refresh() has three outcomes: tokens, an empty value when the service answers invalid_grant, and
// an ApiError for the other failures tried here. Only the empty value says that the refresh token
// itself was refused; callers must not treat an ApiError that way.
TEST_F(OidcFixture, RefreshRotatesAndMapsFailures) {
    auto issued = service.issue_tokens();
    auto r = oidc::refresh(service.endpoint(), data.path(), issued.refresh);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_FALSE(service.refresh_valid(issued.refresh));
    EXPECT_TRUE(service.refresh_valid(std::string((*r)->refresh_token.view())));
    auto req = service.requests_to("/api/auth/oauth2/token").back();
    EXPECT_EQ(req.param("grant_type"), "refresh_token");
    EXPECT_EQ(req.param("refresh_token"), issued.refresh);
    EXPECT_FALSE(req.param("scope"));
    EXPECT_EQ(req.header("x-lantern-platform"), "linux");
    EXPECT_TRUE(req.header("x-lantern-install"));

    // Used once: the old token is now rejected.
    auto again = oidc::refresh(service.endpoint(), data.path(), issued.refresh);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    // A refresh token with form-special characters is sent encoded and still matches.
    service.add_refresh_token("a+b&c=d %");
    auto odd = oidc::refresh(service.endpoint(), data.path(), "a+b&c=d %");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->has_value());

    struct Case {
        int status;
        std::string body;
        ApiError::Kind kind;
    };
    // A 400 with an error other than invalid_grant is treated like a 500 or a 200 without tokens:
    // the session could not be renewed, but the token is not declared dead. The last entry has
    // tokens but no expires_in, which counts as a wrong answer and not as a network failure.
    const Case cases[] = {
        {400, R"({"error":"invalid_client"})", ApiError::Kind::Network},
        {500, "", ApiError::Kind::Network},
        {200, "{}", ApiError::Kind::Network},
        {200, R"({"access_token":"a","token_type":"Bearer","refresh_token":"r"})",
         ApiError::Kind::Unexpected},
    };
    for (const auto& c : cases) {
        service.clear_faults();
        Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        service.fail("POST", "/api/auth/oauth2/token", reply);
        auto f = oidc::refresh(service.endpoint(), data.path(), "anything");
        ASSERT_FALSE(f) << c.body;
        EXPECT_EQ(f.error().kind, c.kind) << c.body;
        if (c.kind == ApiError::Kind::Network) {
            EXPECT_EQ(f.error().text(),
                      "could not reach Mossbury\u2019s Lantern (session renewal unavailable)");
        } else {
            EXPECT_EQ(f.error().detail, oidc::invalid_response);
        }
    }
    service.clear_faults();
    Reply grant;
    grant.status = 400;
    grant.body = R"({"error":"invalid_grant","error_description":"gone"})";
    service.fail("POST", "/api/auth/oauth2/token", grant);
    auto rejected = oidc::refresh(service.endpoint(), data.path(), "anything");
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(rejected->has_value());

    // Unreachable service.
    auto gone = oidc::refresh({"https://127.0.0.1:1", service.ca_file()}, data.path(), "x");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ApiError::Kind::Network);
}

TEST_F(OidcFixture, TransportLetsThroughOnlyTheProtocolUrls) {
    std::string iss = service.issuer();
    oidc::Transport t(iss, data.path(), service.ca_file());
    struct Case {
        std::string method, url;
        bool allowed;
    };
    // A URL passes only with its own method and only when it matches exactly: `/jwks` is allowed
    // for GET but not for POST, and GET `/jwks/` is refused. So is the authorization URL, which is
    // for the browser to open.
    const Case cases[] = {
        {"POST", iss + "/jwks", false},
        {"GET", iss + "/oauth2/token", false},
        {"GET", iss + "/oauth2/authorize", false},
        {"GET", service.base() + "/v1/launcher/me", false},
        {"GET", iss + "/jwks/", false},
        {"GET", iss + "/jwks", true},
        {"GET", iss + "/.well-known/openid-configuration", true},
    };
    for (const auto& c : cases) {
        service.clear_log();
        auto r = t.send(c.method, c.url, {}, std::nullopt);
        EXPECT_EQ(r.has_value(), c.allowed) << c.method << " " << c.url;
        // An empty log shows that a refused request stopped inside Transport, rather than being
        // sent and turned down by the service.
        EXPECT_EQ(service.requests().size(), c.allowed ? 1u : 0u) << c.url;
        if (!r) {
            EXPECT_EQ(r.error().text(), oidc::invalid_response);
        }
    }
    // The installation headers replace any sent by the caller.
    service.clear_log();
    auto r = t.send("POST", iss + "/oauth2/token", {{"X-Lantern-Platform", "macos"}}, "");
    ASSERT_TRUE(r);
    auto logged = service.requests().back();
    // Counts the fields instead of only looking one up, because a second platform header beside
    // the right one could otherwise go unnoticed. The caller's `macos`, sent under a mixed-case
    // name, must be gone.
    int platform_headers = 0;
    for (const auto& [k, v] : logged.headers)
        platform_headers += k == "x-lantern-platform";
    EXPECT_EQ(platform_headers, 1);
    EXPECT_EQ(logged.header("x-lantern-platform"), "linux");
}
