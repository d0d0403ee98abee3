#include "config.hpp"
#include "oidc.hpp"
#include "state.hpp"
#include "token.hpp"

#include "lantern_testing/browser.hpp"
#include "lantern_testing/memory_secret_store.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/test_service.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::MemorySecretStore;
using lantern_testing::Reply;
using lantern_testing::ScriptedBrowser;
using lantern_testing::TempDir;
using lantern_testing::TestService;

namespace {

struct LoginFixture : ::testing::Test {
    TestService service;
    TempDir data;
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::unique_ptr<Launcher> launcher = make();

    std::unique_ptr<Launcher> make() {
        return std::make_unique<Launcher>(data.path(), Settings{}, platform::system_processes(),
                                          Api(service.endpoint()), store);
    }
    void restart() { launcher = make(); }
    void stored(std::string value) { store->put_session(std::string(config::identifier), value); }
    std::size_t token_requests() const {
        return service.requests_to("/api/auth/oauth2/token").size();
    }
    Tokens tokens_from_service(std::chrono::seconds life = 200s) {
        auto t = service.issue_tokens();
        return Tokens{SecretString(t.access), SecretString(t.refresh),
                      std::chrono::system_clock::now() + life};
    }
};

Reply status_reply(int status, std::string body = "{}") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

} // namespace

TEST_F(LoginFixture, SignInThroughTheBrowserThenRestoreAfterRestart) {
    ScriptedBrowser browser(service);
    auto t = oidc::login(service.endpoint(), data.path(), browser, 10s);
    browser.join();
    ASSERT_TRUE(t) << t.error();
    std::string refresh(t->refresh_token.view());
    ASSERT_TRUE(launcher->signed_in(std::move(*t)));
    EXPECT_EQ(store->session(), "oidc:" + refresh);
    auto marker = launcher->session_marker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->size(), 22u);
    auto account = launcher->account();
    ASSERT_TRUE(account) << account.error().text();
    ASSERT_TRUE(*account);
    EXPECT_EQ((*account)->user.id, "user-1");

    // After a restart the marker is none until the stored secret has been renewed.
    restart();
    EXPECT_FALSE(launcher->session_marker());
    auto token = launcher->token();
    ASSERT_TRUE(token);
    EXPECT_TRUE(service.access_valid(std::string(token->view())));
    auto renewed_marker = launcher->session_marker();
    ASSERT_TRUE(renewed_marker);
    EXPECT_NE(renewed_marker, marker);
    // Rotation: the stored secret holds the new refresh token.
    EXPECT_NE(store->session(), "oidc:" + refresh);
    EXPECT_FALSE(service.refresh_valid(refresh));

    // A token still valid in memory costs no store call and no request.
    int calls = store->calls;
    auto requests = service.requests().size();
    EXPECT_EQ(launcher->token(), token);
    EXPECT_EQ(store->calls, calls);
    EXPECT_EQ(service.requests().size(), requests);
}

TEST_F(LoginFixture, ExpiredTokenRefreshesAndKeepsTheMarker) {
    service.set_expires_in(30); // lifetime 0: expired at once
    ASSERT_TRUE(launcher->signed_in(tokens_from_service(0s)));
    auto marker = launcher->session_marker();
    auto first = launcher->token();
    ASSERT_TRUE(first);
    auto second = launcher->token();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(token_requests(), 2u);
    EXPECT_EQ(launcher->session_marker(), marker);

    // A fresh interactive sign-in gets a new marker.
    ASSERT_TRUE(launcher->signed_in(tokens_from_service()));
    EXPECT_NE(launcher->session_marker(), marker);
}

TEST_F(LoginFixture, ConcurrentCallersRefreshOnce) {
    auto t = service.issue_tokens();
    stored("oidc:" + t.refresh);
    std::vector<std::thread> threads;
    std::vector<std::optional<SecretString>> got(6);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = launcher->token(); });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(token_requests(), 1u);
    for (const auto& g : got)
        EXPECT_EQ(g, got[0]);
}

TEST_F(LoginFixture, StoredSecretCases) {
    // Nothing stored: signed out, and the store is not asked again.
    EXPECT_FALSE(launcher->token());
    int calls = store->calls;
    EXPECT_FALSE(launcher->token());
    EXPECT_EQ(store->calls, calls);

    // "oidc:" alone refreshes with an empty token, which the issuer rejects.
    restart();
    stored("oidc:");
    EXPECT_FALSE(launcher->token());
    EXPECT_EQ(service.requests_to("/api/auth/oauth2/token").back().param("refresh_token"), "");
    EXPECT_FALSE(store->session());

    // "oidc" is a legacy secret: revoked with the whole value, then deleted.
    restart();
    stored("oidc");
    service.fail("POST", "/v1/launcher/sign-out", status_reply(500), 1);
    auto failed = launcher->access();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ApiError::from_status(500));
    EXPECT_EQ(store->session(), "oidc"); // kept for the next try
    auto again = launcher->access();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(service.revoked(), std::vector<std::string>{"oidc"});
    EXPECT_FALSE(store->session());
    EXPECT_FALSE(launcher->session_marker());
}

TEST_F(LoginFixture, FailuresLeaveTheSessionForTheNextTry) {
    auto t = service.issue_tokens();
    stored("oidc:" + t.refresh);

    // A locked store is a failure, never "signed out".
    store->failing = true;
    auto locked = launcher->access();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), ApiError::unexpected(std::string(token::storage_message)));
    store->failing = false;

    // The issuer unreachable: the error, and the secret stays.
    service.fail("POST", "/api/auth/oauth2/token", status_reply(503, ""), 1);
    auto down = launcher->access();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text(),
              "could not reach Mossbury\u2019s Lantern (session renewal unavailable)");
    EXPECT_EQ(store->session(), "oidc:" + t.refresh);

    // Then it works.
    EXPECT_TRUE(launcher->token());

    // A store that fails while the renewed secret is written: the storage message.
    restart();
    auto t2 = service.issue_tokens();
    stored("oidc:" + t2.refresh);
    store->failing = true;
    EXPECT_EQ(launcher->account().error(),
              ApiError::unexpected(std::string(token::storage_message)));
    store->failing = false;
}

TEST_F(LoginFixture, AccessForNamesTheSignIn) {
    service.set_expires_in(30);
    ASSERT_TRUE(launcher->signed_in(tokens_from_service(0s)));
    auto marker = *launcher->session_marker();
    EXPECT_EQ(launcher->access_for("someone-else").error(), "Account changed");

    // The right marker while renewal fails: the ApiError's text, not "Sign in first".
    service.fail("POST", "/api/auth/oauth2/token", status_reply(500, ""), 1);
    EXPECT_EQ(launcher->access_for(marker).error(),
              "could not reach Mossbury\u2019s Lantern (session renewal unavailable)");
    auto ok = launcher->access_for(marker);
    ASSERT_TRUE(ok) << ok.error();

    // The refresh token revoked at the issuer: signed out with the marker gone.
    service.fail("POST", "/api/auth/oauth2/token",
                 status_reply(400, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(launcher->access_for(marker).error(), "Sign in first");
    EXPECT_FALSE(store->session());
    EXPECT_EQ(launcher->access_for(marker).error(), "Account changed");
}

TEST_F(LoginFixture, AccountNotAcceptedEndsTheSession) {
    ASSERT_TRUE(launcher->signed_in(tokens_from_service()));
    service.expire_access_tokens();
    auto a = launcher->account();
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE(*a);
    EXPECT_FALSE(store->session());
    EXPECT_FALSE(launcher->session_marker());
    EXPECT_FALSE(launcher->token());

    // Other failures leave the session alone.
    ASSERT_TRUE(launcher->signed_in(tokens_from_service()));
    service.fail("GET", "/v1/launcher/me", status_reply(500), 1);
    EXPECT_EQ(launcher->account().error(), ApiError::from_status(500));
    EXPECT_TRUE(launcher->session_marker());
}

TEST_F(LoginFixture, SignOut) {
    // With the service: the token is revoked and the secret deleted.
    auto t = tokens_from_service();
    std::string access(t.access_token.view());
    ASSERT_TRUE(launcher->signed_in(std::move(t)));
    ASSERT_TRUE(launcher->sign_out());
    EXPECT_EQ(service.revoked(), std::vector<std::string>{access});
    EXPECT_FALSE(store->session());
    EXPECT_FALSE(launcher->session_marker());

    // Already signed out: no request, the secret is still deleted.
    stored("oidc:left-over");
    auto before = service.requests().size();
    ASSERT_TRUE(launcher->sign_out());
    EXPECT_EQ(service.requests().size(), before);
    EXPECT_FALSE(store->session());

    // Without the service: signed out locally, with the message.
    ASSERT_TRUE(launcher->signed_in(tokens_from_service()));
    service.fail("POST", "/v1/launcher/sign-out", status_reply(502));
    EXPECT_EQ(launcher->sign_out().error(), revoke_failed_message);
    EXPECT_FALSE(launcher->session_marker());
    EXPECT_FALSE(store->session());
    EXPECT_FALSE(launcher->token());

    // A store that cannot delete: its message wins, after the local reset.
    ASSERT_TRUE(launcher->signed_in(tokens_from_service()));
    service.clear_faults();
    store->failing = true;
    EXPECT_EQ(launcher->sign_out().error(), token::storage_message);
    EXPECT_FALSE(launcher->session_marker());
}

TEST_F(LoginFixture, SignedInWithFailingStoreKeepsTheOldSession) {
    ASSERT_TRUE(launcher->signed_in(tokens_from_service()));
    auto marker = launcher->session_marker();
    auto old = launcher->token();
    store->failing = true;
    EXPECT_EQ(launcher->signed_in(tokens_from_service()).error(), token::storage_message);
    store->failing = false;
    EXPECT_EQ(launcher->session_marker(), marker);
    EXPECT_EQ(launcher->token(), old);
}

TEST_F(LoginFixture, NoCredentialStoreMeansNoSession) {
    Launcher bare(data.path(), Settings{}, platform::system_processes(), Api(service.endpoint()));
    EXPECT_EQ(bare.signed_in(tokens_from_service()).error(), token::storage_message);
    EXPECT_EQ(bare.access().error(), ApiError::unexpected(std::string(token::storage_message)));
}
