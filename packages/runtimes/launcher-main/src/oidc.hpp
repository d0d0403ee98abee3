#pragma once
// OpenID Connect sign-in against the service's issuer and token refresh.
//
// `login` runs the interactive sign-in: discovery and key set, the browser on the authorization
// endpoint (authorization-code flow with PKCE S256, a random state and nonce), the redirect on the
// loopback receiver, the code exchange and the ID-token checks. `refresh` renews the tokens with
// the refresh token, without discovery. Both send every request through one transport that lets
// through only the protocol's three URLs and adds the installation headers to token requests.
#include "api.hpp"
#include "http.hpp"
#include "platform/url_opener.hpp"
#include "qv_core/io_error.hpp"
#include "qv_core/json.hpp"
#include "secret.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher {

// The result of a sign-in or a refresh.
struct Tokens {
    SecretString access_token;
    SecretString refresh_token;
    std::chrono::system_clock::time_point expires_at; // the access token is not used after it
};

namespace oidc {

inline constexpr std::string_view client_id = "lantern-desktop";
inline constexpr std::string_view invalid_response = "Invalid response from the sign-in service";
inline constexpr std::string_view cannot_verify =
    "Could not verify the sign-in service. Check your connection and try again.";
inline constexpr std::string_view sign_in_expired = "Sign-in expired. Please try again.";
inline constexpr std::string_view cannot_open_browser = "Could not open the browser";
inline constexpr std::string_view renewal_unavailable = "session renewal unavailable";
inline constexpr std::size_t answer_limit = 262'144;
inline constexpr std::chrono::seconds request_timeout{20};
// Allowed difference between our clock and the issuer's when checking ID-token times.
inline constexpr std::chrono::seconds clock_skew{60};

// "{api base}/api/auth".
std::string issuer_of(std::string_view api_base);

// Blocks for the whole sign-in: its requests (20 s each at most) and the wait for the redirect.
std::expected<Tokens, std::string>
login(const http::Endpoint& service, const std::filesystem::path& data_dir,
      platform::UrlOpener& browser, std::chrono::milliseconds wait = std::chrono::seconds(300));

// New tokens; none when the issuer rejects the refresh token ("invalid_grant"); an ApiError for
// every other failure.
std::expected<std::optional<Tokens>, ApiError> refresh(const http::Endpoint& service,
                                                       const std::filesystem::path& data_dir,
                                                       std::string_view refresh_token);

// A parsed answer of the token endpoint.
struct TokenResponse {
    SecretString access_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<SecretString> refresh_token;
    std::optional<std::string> id_token;
};
// Parses a token answer (a JSON object with "access_token" and "token_type"); the body's copy of
// the tokens is left to the caller to wipe.
std::optional<TokenResponse> parse_token_response(std::string_view body);

// The expiry rule: lifetime 0 below 45 s, else min(expires_in, 300) - 45.
std::expected<Tokens, std::string>
tokens(TokenResponse response,
       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The file "installation-id" in `data_dir`: 32 hex digits, made anew (lower case) whenever its
// content is anything else.
std::expected<std::string, qv_core::IoError> installation_id(const std::filesystem::path& data_dir);

// The HTTP function of the sign-in: only GET of the discovery document and key set and POST to
// the token endpoint; token requests carry "x-lantern-install", "x-lantern-platform" and
// "x-lantern-version".
class Transport {
public:
    Transport(std::string issuer, std::filesystem::path data_dir,
              std::optional<std::filesystem::path> ca_file);
    std::expected<http::Response, qv_core::IoError> send(std::string method, std::string url,
                                                         http::Headers headers,
                                                         std::optional<std::string> body) const;

private:
    std::string issuer_;
    std::filesystem::path data_dir_;
    std::optional<std::filesystem::path> ca_file_;
};

// ---- ID tokens -------------------------------------------------------------------------------

struct IdTokenExpectations {
    std::string issuer;
    std::string nonce;
    std::set<std::string> algorithms; // the discovery document's list
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// One signature key of the issuer's key set.
struct Jwk;
class KeySet {
public:
    KeySet();
    KeySet(KeySet&&) noexcept;
    KeySet& operator=(KeySet&&) noexcept;
    ~KeySet();
    // Keys this client cannot use (other types, curves or malformed members) are left out.
    static std::optional<KeySet> parse(const qv_core::json::Value& v);
    std::size_t size() const;

private:
    friend std::expected<void, std::string>
    verify_id_token(std::string_view, const KeySet&, const IdTokenExpectations&, std::string_view);
    std::vector<Jwk> keys_;
};

// Checks signature, algorithm, key, issuer, audience, times, subject, nonce and, when the token
// carries one, the access-token hash. The error text is for a diagnostic line.
std::expected<void, std::string> verify_id_token(std::string_view jwt, const KeySet& keys,
                                                 const IdTokenExpectations& expect,
                                                 std::string_view access_token);

} // namespace oidc
} // namespace quorvane_launcher
