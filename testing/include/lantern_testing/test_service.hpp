#pragma once
// The test HTTPS service: real TLS on 127.0.0.1 with a CA and a server certificate made when it
// starts (nothing committed). It plays the sign-in issuer (discovery, key set with RSA, EC and
// Ed25519 keys, authorization, token exchange and refresh with rotation) and the launcher's API
// (account, releases, blobs, recordings, sign-out), logs every request, and can be told to fail
// in each way the launcher must survive.
#include "http.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lantern_testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // as sent, without "?"
    Headers headers;   // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // A form or query parameter (decoded), last one wins.
    std::optional<std::string> param(std::string_view name) const;
};

// A reply that replaces the service's own answer to one request.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers;
    std::chrono::milliseconds delay{0};
    // When set, the body is this many bytes of filler instead of `body`.
    std::size_t filler = 0;
    // When set, the body is this many bytes of filler announced in Content-Length and made
    // piece by piece as the client reads, never held whole (for bodies too large to keep).
    std::uint64_t streamed = 0;
    // Sent chunked, without a Content-Length header.
    bool chunked = false;
    // For a chunked body: the size of each piece and a pause before each.
    std::size_t chunk_size = 65536;
    std::chrono::milliseconds chunk_delay{0};
    // When set, counts the bytes of a streamed or chunked body that the connection took, so a
    // test sees how much a client read before it hung up.
    std::shared_ptr<std::atomic<std::uint64_t>> sent;
};

// Ways the issuer spoils the ID token it hands out.
enum class IdTokenFault {
    None,
    WrongAudience,
    SeveralAudiencesWithoutAzp,
    WrongAzp,
    Expired,
    IssuedInFuture,
    MissingExp,
    MissingIat,
    MissingSub,
    WrongIssuer,
    WrongNonce,
    AlgNone,
    Hs256WithPublicKey,
    UnknownKid,
    KeyTypeMismatch, // ES256 in the header, the RSA key's kid
    BadAtHash,
    BadSignature,
    CritHeader,
    ScalarPlusOrder, // signed with the Ed25519 key, the group order L added to the signature's S
};

// The key the issuer signs ID tokens with.
enum class SigningKey { Rs256, Ps256, Es256, EdDsa };

// What the authorization endpoint redirects with. `Page` first shows a small page "Continue as
// Mossbury" whose button sends the request back with "confirm=1", answered as `Normal`.
enum class AuthorizeMode { Normal, Deny, OmitIss, WrongState, NoCode, Page };

struct Certificates {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
// A CA (basicConstraints CA:TRUE) and a server certificate for 127.0.0.1 and localhost signed by
// it, written into `dir`.
Certificates make_certificates(const std::filesystem::path& dir);

struct ServiceOptions {
    int port = 0; // 0: a port the system picks
    // Where a copy of the CA certificate goes once the service listens (replaced in one step).
    std::optional<std::filesystem::path> ca_copy;
};

class TestService {
public:
    TestService();
    explicit TestService(ServiceOptions options);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    std::string base() const;   // "https://127.0.0.1:{port}"
    std::string issuer() const; // base + "/api/auth"
    const std::filesystem::path& ca_file() const;
    quorvane_launcher::http::Endpoint endpoint() const;

    // Every request waits this long before it is answered, standing for a real network's round
    // trip (0, the default: none).
    void set_request_delay(std::chrono::milliseconds delay);
    // Connections accepted so far, so tests can see whether a client reuses them.
    std::size_t connections() const;
    // Ends the service's side of every open connection, as a service does with connections that
    // stayed idle too long (callable from a route: its own connection ends too).
    void drop_connections();

    // Faults: the next `times` requests (every one when negative) with this method and path
    // get `reply` instead of the service's answer.
    void fail(std::string method, std::string path, Reply reply, int times = -1);
    void clear_faults();

    // Extra endpoints, asked in order after the faults and before the service's own endpoints
    // (and before their sign-in check); the first that answers replies.
    using Route = std::function<std::optional<Reply>(const LoggedRequest&)>;
    void add_route(Route route);

    // Issuer behaviour.
    void set_signing_key(SigningKey k);
    void set_id_token_fault(IdTokenFault f);
    void set_authorize_mode(AuthorizeMode m);
    void set_expires_in(std::optional<std::uint64_t> seconds); // none: the member is left out
    void set_omit_refresh_token(bool omit);
    void set_omit_id_token(bool omit);
    void set_at_hash(bool include);
    // Publishes these 32 bytes, a point of small order, as the key set's Ed25519 key ("ed-1") and
    // signs EdDSA ID tokens with what OpenSSL's verify alone accepts under it (no private key
    // exists: a claim "jti" is varied until such a signature is found). None: the issuer's own.
    void set_small_order_ed25519_key(std::optional<std::string> key);
    // Replaces (or, with none, removes) one member of the discovery document; `raw_json` is the
    // member's value as JSON text.
    void set_discovery_member(std::string name, std::optional<std::string> raw_json);

    // API state.
    void set_account_json(std::string body);
    void set_release(std::string channel, std::string body, std::optional<std::string> addon_rev,
                     std::optional<std::string> guides_rev);
    void set_blob(std::string tier, std::string sha256, std::string bytes);

    // Tokens made directly, as a finished sign-in would have made them.
    struct Issued {
        std::string access;
        std::string refresh;
    };
    Issued issue_tokens();
    // A refresh token the issuer accepts once.
    void add_refresh_token(std::string token);
    // Makes every current access token invalid (the API then answers 401).
    void expire_access_tokens();
    bool access_valid(const std::string& token) const;
    bool refresh_valid(const std::string& token) const;
    // Bearer tokens sent to the sign-out endpoint, in order.
    std::vector<std::string> revoked() const;
    // The last uploaded recording body; none after a DELETE or before any upload.
    std::optional<std::string> recording() const;

    // Called with each request as it arrives, on the service's threads.
    void on_request(std::function<void(const LoggedRequest&)> observer);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_to(std::string_view path) const;
    void clear_log();

    // Nonces of the ID tokens issued so far, in order.
    std::vector<std::string> nonces() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lantern_testing
