/*
 * Checks how token responses are parsed and given an expiry, how the installation id is kept on
 * disk, and which Ed25519 keys a key set retains. Parsing judges the JSON itself, while
 * oidc::tokens applies the lifetime rule and refuses a response without a lifetime or refresh
 * token. The installation id steps depend on their order, because each call reads the file that
 * the step before it left.
 */
#include "oidc.hpp"

#include "crypto.hpp"
#include "lantern_testing/ed25519.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "qv_core/json.hpp"

#include <gtest/gtest.h>

using namespace quorvane_launcher;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;

TEST(OidcTokens, LifetimeRule) {
    // The expected values fit min(in, 300) - 45, floored at zero: 299 gives 254, while 300 and
    // 3600 both give 255. UINT64_MAX does not fit a signed count of seconds, so the cap must come
    // before conversion.
    const std::pair<std::uint64_t, int> cases[] = {{0, 0},     {30, 0},     {44, 0},
                                                   {45, 0},    {60, 15},    {299, 254},
                                                   {300, 255}, {3600, 255}, {UINT64_MAX, 255}};
    auto now = std::chrono::system_clock::now();
    for (auto [in, life] : cases) {
        oidc::TokenResponse r{SecretString("at"), in, SecretString("rt"), std::nullopt};
        auto t = oidc::tokens(std::move(r), now);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->expires_at - now, std::chrono::seconds(life)) << in;
        EXPECT_EQ(t->access_token, "at");
        EXPECT_EQ(t->refresh_token, "rt");
    }
    EXPECT_EQ(oidc::tokens({SecretString("at"), std::nullopt, SecretString("rt"), {}}).error(),
              oidc::invalid_response);
    EXPECT_EQ(oidc::tokens({SecretString("at"), 60, std::nullopt, {}}).error(),
              oidc::invalid_response);
}

TEST(OidcTokens, ParseTokenResponse) {
    auto r = oidc::parse_token_response(
        R"({"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r","x":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->access_token, "a");
    EXPECT_EQ(r->expires_in, 60u);
    EXPECT_FALSE(r->id_token);
    // A missing access_token or token_type is refused, and -1 and 1.5 show that expires_in must be
    // a whole, non-negative number.
    for (const char* bad :
         {R"({"token_type":"Bearer"})", R"({"access_token":"a"})",
          R"({"access_token":"a","token_type":"Bearer","expires_in":-1})",
          R"({"access_token":"a","token_type":"Bearer","expires_in":1.5})", R"([])", "not json"})
        EXPECT_FALSE(oidc::parse_token_response(bad)) << bad;
}

TEST(InstallationId, KeptMadeAndRemade) {
    TempDir t;
    auto dir = t / "nested" / "data";
    auto made = oidc::installation_id(dir);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(read_file(dir / "installation-id"), *made);
    for (char c : *made)
        EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(oidc::installation_id(dir).value(), *made);

    // Generated ids are lower case, yet a stored upper-case id is valid and comes back unchanged.
    std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    write_file(dir / "installation-id", upper);
    EXPECT_EQ(oidc::installation_id(dir).value(), upper);

    // In turn 33 characters, 31 characters, 32 non-hex characters and an empty file: the match is
    // exact, with no trimming of the newline.
    for (std::string bad : {upper + "\n", upper.substr(1), std::string(32, 'g'), std::string()}) {
        write_file(dir / "installation-id", bad);
        auto fresh = oidc::installation_id(dir);
        ASSERT_TRUE(fresh);
        EXPECT_NE(*fresh, bad);
        EXPECT_EQ(fresh->size(), 32u);
        EXPECT_EQ(read_file(dir / "installation-id"), *fresh);
    }
}

TEST(OidcKeySet, Ed25519KeysThatCannotBeTrustedAreLeftOut) {
    // As with a short RSA key, such a key is dropped when the key set is read, so no token can
    // name it.
    auto keys_with = [](std::string_view x) {
        auto v = qv_core::json::parse(
            R"({"keys":[{"kty":"OKP","use":"sig","kid":"ed-1","alg":"EdDSA","crv":"Ed25519","x":")" +
            crypto::base64url_encode(x) + R"("}]})");
        EXPECT_TRUE(v);
        auto set = oidc::KeySet::parse(*v);
        EXPECT_TRUE(set);
        return set ? set->size() : 0;
    };
    // A good key counts as 1 here, which shows that the zeros below come from x and not from the
    // surrounding JSON.
    EXPECT_EQ(keys_with(lantern_testing::Ed25519Key().public_raw()), 1u);
    for (const std::string& small : lantern_testing::small_order_keys())
        EXPECT_EQ(keys_with(small), 0u);
    EXPECT_EQ(keys_with(std::string("\x02") + std::string(31, '\0')), 0u); // no point has y = 2
    EXPECT_EQ(keys_with(lantern_testing::Ed25519Key().public_raw().substr(0, 31)), 0u);
}
