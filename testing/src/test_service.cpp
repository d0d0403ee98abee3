#include "lantern_testing/test_service.hpp"

#include "crypto.hpp"
#include "lantern_testing/ed25519.hpp"
#include "qv_core/json.hpp"
#include "signin.hpp"

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace lantern_testing {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using quorvane_launcher::crypto::base64url_encode;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, hence the detour through unsigned char.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Query and form parameters, decoded as the launcher's receiver decodes them.
std::multimap<std::string, std::string> parse_params(std::string_view q) {
    std::multimap<std::string, std::string> out;
    for (auto& [k, v] : quorvane_launcher::signin::callback_query(q))
        out.emplace(std::move(k), std::move(v));
    return out;
}

// A repeated parameter yields its last value, as equal keys keep their insertion order: "a=1&a=2"
// gives "2". An absent parameter and an empty one both give an empty string.
std::string get_param(const std::multimap<std::string, std::string>& m, const std::string& k) {
    auto [a, b] = m.equal_range(k);
    std::string v;
    for (auto it = a; it != b; ++it)
        v = it->second;
    return v;
}

std::string random_token(std::string_view prefix) {
    // 24 bytes encode to 32 base64url characters with nothing to pad, so the prefix "at-" gives a
    // token of 35 characters.
    auto bytes = quorvane_launcher::crypto::random_bytes(24);
    if (!bytes)
        throw std::runtime_error("no randomness");
    return std::string(prefix) + base64url_encode(*bytes);
}

// ---- keys and certificates ----------------------------------------------------------------

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// EVP_PKEY_Q_keygen is variadic and reads its last argument according to the type: a curve name
// for EC, a size_t for RSA, nothing for Ed25519. The RSA size is therefore spelled as std::size_t;
// a plain int would be read with the wrong width.
Pkey generate(const char* type, const char* param = nullptr) {
    EVP_PKEY* k = nullptr;
    if (param)
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
    else if (std::string_view(type) == "RSA")
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::size_t{2048});
    else
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!k)
        throw std::runtime_error(std::string("key generation failed: ") + type);
    return Pkey(k);
}

// The callback follows the OpenSSL convention of returning 1 on success. The file is closed before
// that result is checked, so a failed encoding does not leak the handle.
void write_pem(const fs::path& p, const std::function<int(FILE*)>& f) {
    FILE* out = std::fopen(p.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
    int ok = f(out);
    std::fclose(out);
    if (ok != 1)
        throw std::runtime_error("cannot encode " + p.string());
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Naming both certificates in the context lets values such as "hash" and "keyid" be worked out
    // from their keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA; otherwise the result is a server certificate signed with
// issuer_key. The caller owns the returned certificate.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until two days ahead; the hour absorbs small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 2);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : cert;
    if (!issuer) {
        add_ext(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The identifier is a hash of the public key, so the key has to be set by now. The server
        // certificate's "keyid" copies it from the CA, which is why the CA must be finished first.
        add_ext(cert, iss, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, iss, NID_basic_constraints, "CA:FALSE");
        add_ext(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert, iss, NID_ext_key_usage, "serverAuth");
        add_ext(cert, iss, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()))
        throw std::runtime_error("certificate signing failed");
    return cert;
}

// Gives the number as big-endian bytes without leading zeros, the form a JWK uses for n and e. An
// exponent of 65537 becomes the three bytes 01 00 01. The BIGNUM is allocated by OpenSSL for the
// caller and freed here.
std::string bn_param(EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &bn))
        throw std::runtime_error("no key parameter");
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

// Signs in two calls: the first, with no buffer, asks for the greatest length, and the second
// signs and reports the true one. The second resize matters for ECDSA, whose DER form can come out
// shorter than the estimate. For Ed25519 md must be null.
std::string sign_with(EVP_PKEY* k, const EVP_MD* md, std::string_view data, bool pss) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::string sig;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, k) == 1) {
        // pctx belongs to ctx, so it is configured here but not freed separately. PS256 asks for a
        // salt as long as the SHA-256 digest, 32 bytes.
        if (pss) {
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
        }
        std::size_t len = 0;
        if (EVP_DigestSign(ctx, nullptr, &len, in, data.size()) == 1) {
            sig.resize(len);
            if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                               data.size()) == 1)
                sig.resize(len);
            else
                sig.clear();
        }
    }
    EVP_MD_CTX_free(ctx);
    if (sig.empty())
        throw std::runtime_error("signing failed");
    return sig;
}

// DER ECDSA signature to the JWS form r || s, 32 bytes each.
std::string ecdsa_raw(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!s)
        throw std::runtime_error("bad ECDSA signature");
    std::string out(64, '\0');
    // Padding on the left keeps the halves at fixed places: an r of 31 significant bytes still
    // fills 32, so s starts at byte 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(s);
    return out;
}

std::string json_string(std::string_view s) {
    return json::quote(s);
}

void json_reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// A kept-alive connection holds a worker while it waits for its next request, so the pool is
// sized for two clients with 16 connections each and more; every connection passes through
// `enqueue` once, which counts it.
constexpr std::size_t worker_threads = 64;

class CountingPool : public httplib::ThreadPool {
public:
    CountingPool(std::size_t n, std::atomic<std::size_t>& accepted)
        : ThreadPool(n), accepted_(accepted) {}
    void enqueue(std::function<void()> fn) override {
        // Counted when the connection is handed over, so one still waiting for a free worker is
        // included.
        accepted_.fetch_add(1);
        ThreadPool::enqueue(std::move(fn));
    }

private:
    std::atomic<std::size_t>& accepted_;
};

// Ends the service's side of every open connection on 127.0.0.1:`port`. A worker waiting on a
// connection the client keeps in its pool would otherwise only notice stop() after the keep-alive
// time-out, holding up the destructor for seconds.
void end_accepted_connections(int port) {
    std::error_code ec;
    // Looks through this process's own descriptors. With the error code given, a directory that
    // cannot be opened yields an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        // Only sockets whose local end is the service's port qualify. A client in the same process
        // has that port as its peer, so its descriptor is passed over. Matches are shut down and
        // not closed, because the server still owns the descriptor; the shutdown wakes a worker
        // blocked on it.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        // The listening socket has no peer.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

// Writes a CA certificate, a server certificate signed by it and the server's key into dir, which
// must exist. The CA's private key is not written, so nothing more can be signed with it after
// this returns.
Certificates make_certificates(const fs::path& dir) {
    Pkey ca_key = generate("EC", "P-256");
    Pkey server_key = generate("EC", "P-256");
    X509* ca = make_cert(ca_key.get(), "Lantern Test CA", nullptr, nullptr, 1);
    X509* server = make_cert(server_key.get(), "127.0.0.1", ca, ca_key.get(), 2);
    Certificates c{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_pem(c.ca_cert, [&](FILE* f) { return PEM_write_X509(f, ca); });
    write_pem(c.server_cert, [&](FILE* f) { return PEM_write_X509(f, server); });
    write_pem(c.server_key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(server);
    X509_free(ca);
    return c;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    // Only the requested name is lowered, since handle stores header names in lower case. With
    // repeated headers the first one wins.
    std::string n = lower(name);
    for (const auto& [k, v] : headers)
        if (k == n)
            return v;
    return std::nullopt;
}

// Looks in the query and then in the body, and the last value found wins: "a=1" in the query with
// "a=2" in the body gives "2". Unlike get_param it tells an absent parameter from an empty one.
// The body is parsed whatever its content type.
std::optional<std::string> LoggedRequest::param(std::string_view name) const {
    auto from_query = parse_params(query);
    auto from_body = parse_params(body);
    std::optional<std::string> out;
    for (auto* m : {&from_query, &from_body}) {
        auto [a, b] = m->equal_range(std::string(name));
        for (auto it = a; it != b; ++it)
            out = it->second;
    }
    return out;
}

struct TestService::Impl {
    std::string dir;
    Certificates certs;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    // These two are atomic because they are used without taking m: one by the pool, the other at
    // the start of each request.
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::int64_t> delay_ms{0};

    Pkey rsa, ec, ed;
    std::string rsa_public_pem;

    // Guards the log, faults, settings, codes, tokens, releases, blobs, routes and observer below.
    // The keys, certificates and port are set before the listening thread starts and are read
    // without it.
    mutable std::mutex m;
    std::vector<LoggedRequest> log;
    // times counts down while positive, is spent at zero, and a negative value does not run out.
    struct Fault {
        std::string method, path;
        Reply reply;
        int times;
    };
    std::vector<Fault> faults;

    SigningKey signing = SigningKey::Rs256;
    IdTokenFault id_fault = IdTokenFault::None;
    AuthorizeMode authorize = AuthorizeMode::Normal;
    std::optional<std::uint64_t> expires_in = 3600;
    bool omit_refresh = false, omit_id = false, at_hash = true;
    std::optional<std::string> small_order_ed25519;
    // A value replaces or adds a member as raw JSON; a null entry removes the member from the
    // document.
    std::map<std::string, std::optional<std::string>> discovery_overrides;

    struct Code {
        std::string challenge, redirect_uri, nonce;
        bool used = false;
    };
    std::map<std::string, Code> codes;
    std::set<std::string> access, refresh;
    std::vector<std::string> revoked, nonces;
    std::optional<std::string> recording;
    std::string account =
        R"({"user":{"id":"user-1","name":"Mossbury","image":null},"tier":"pro","beta":true})";
    struct Release {
        std::string body;
        std::optional<std::string> addon, guides;
    };
    std::map<std::string, Release> releases;
    // "{tier}/{sha}"; shared with the answers being sent, so serving a file copies none of it
    std::map<std::string, std::shared_ptr<const std::string>> blobs;

    std::string base() const { return fmt::format("https://127.0.0.1:{}", port); }
    std::string issuer() const { return base() + "/api/auth"; }

    void handle(const httplib::Request& req, httplib::Response& res);
    bool apply_fault(const LoggedRequest& r, httplib::Response& res);
    bool apply_route(const LoggedRequest& r, httplib::Response& res);
    std::vector<Route> routes;
    std::function<void(const LoggedRequest&)> observer;
    void discovery(httplib::Response& res);
    void jwks(httplib::Response& res);
    void authorize_endpoint(const LoggedRequest& r, httplib::Response& res);
    void continue_page(const std::multimap<std::string, std::string>& params,
                       httplib::Response& res);
    void token(const LoggedRequest& r, httplib::Response& res);
    std::string id_token(const std::string& nonce, const std::string& access_token);
    std::string issue(const std::optional<std::string>& nonce);
    bool bearer_ok(const LoggedRequest& r);
};

static void send_reply(const Reply& reply, httplib::Response& res);

// Takes the first fault for this method and path that still has uses left. With times at 2, two
// requests get the scripted reply and the third falls through to the routes and built-in
// endpoints. The reply is copied out so that its delay is slept through without holding m.
bool TestService::Impl::apply_fault(const LoggedRequest& r, httplib::Response& res) {
    Reply reply;
    {
        std::lock_guard g(m);
        auto it = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) {
            return f.method == r.method && f.path == r.path && f.times != 0;
        });
        if (it == faults.end())
            return false;
        reply = it->reply;
        if (it->times > 0)
            --it->times;
    }
    send_reply(reply, res);
    return true;
}

// The routes are copied so that they run with m released and may call the service's own locking
// methods. They are asked in the order they were added, and the first that returns a reply ends
// the search.
bool TestService::Impl::apply_route(const LoggedRequest& r, httplib::Response& res) {
    std::vector<Route> copy;
    {
        std::lock_guard g(m);
        copy = routes;
    }
    for (const auto& route : copy) {
        if (auto reply = route(r)) {
            send_reply(*reply, res);
            return true;
        }
    }
    return false;
}

static void send_reply(const Reply& reply, httplib::Response& res) {
    if (reply.delay.count())
        std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers)
        res.set_header(k, v);
    if (reply.streamed) {
        res.set_content_provider(
            static_cast<std::size_t>(reply.streamed), reply.content_type,
            [sent = reply.sent](std::size_t, std::size_t length, httplib::DataSink& sink) {
                static const std::string piece(65536, 'x');
                const std::size_t n = std::min(piece.size(), length);
                if (!sink.write(piece.data(), n))
                    return false;
                if (sent)
                    *sent += n;
                return true;
            });
        return;
    }
    std::string body = reply.filler ? std::string(reply.filler, 'x') : reply.body;
    if (reply.chunked) {
        auto shared = std::make_shared<std::string>(std::move(body));
        auto offset = std::make_shared<std::size_t>(0);
        const std::size_t piece = reply.chunk_size ? reply.chunk_size : 65536;
        const auto pause = reply.chunk_delay;
        res.set_chunked_content_provider(
            reply.content_type, [shared, offset, piece, pause,
                                 sent = reply.sent](std::size_t, httplib::DataSink& sink) {
                if (*offset >= shared->size()) {
                    sink.done();
                    return true;
                }
                if (pause.count())
                    std::this_thread::sleep_for(pause);
                std::size_t n = std::min<std::size_t>(piece, shared->size() - *offset);
                if (!sink.write(shared->data() + *offset, n))
                    return false;
                if (sent)
                    *sent += n;
                *offset += n;
                return true;
            });
    } else {
        res.set_content(body, reply.content_type);
    }
}

// Builds the provider's metadata in two passes: the standard members, each possibly replaced or
// dropped by an override, then the overrides that name no standard member. Values are spliced in
// as raw JSON, so an override may have the wrong type or even break the document.
void TestService::Impl::discovery(httplib::Response& res) {
    std::string iss = issuer();
    std::vector<std::pair<std::string, std::string>> members = {
        {"issuer", json_string(iss)},
        {"authorization_endpoint", json_string(iss + "/oauth2/authorize")},
        {"token_endpoint", json_string(iss + "/oauth2/token")},
        {"jwks_uri", json_string(iss + "/jwks")},
        {"response_types_supported", R"(["code"])"},
        {"subject_types_supported", R"(["public"])"},
        {"id_token_signing_alg_values_supported", R"(["RS256","PS256","ES256","EdDSA"])"},
        {"code_challenge_methods_supported", R"(["S256"])"},
        {"scopes_supported", R"(["openid","profile","offline_access","launcher"])"},
        {"grant_types_supported", R"(["authorization_code","refresh_token"])"},
    };
    std::string body = "{";
    std::set<std::string> seen;
    auto emit = [&](const std::string& k, const std::string& v) {
        // At size 1 the text is just the opening brace, so the first member gets no comma, even
        // when the earlier ones were dropped.
        if (body.size() > 1)
            body += ",";
        body += json_string(k) + ":" + v;
    };
    {
        std::lock_guard g(m);
        for (auto& [k, v] : members) {
            seen.insert(k);
            auto o = discovery_overrides.find(k);
            if (o == discovery_overrides.end())
                emit(k, v);
            else if (o->second)
                emit(k, *o->second);
        }
        // seen also holds the standard members that were dropped or replaced, which keeps them
        // from being written a second time.
        for (auto& [k, v] : discovery_overrides)
            if (!seen.count(k) && v)
                emit(k, *v);
    }
    body += "}";
    json_reply(res, 200, body);
}

void TestService::Impl::jwks(httplib::Response& res) {
    std::size_t pub_len = 0;
    EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pub_len);
    std::string pub(pub_len, '\0');
    EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                    reinterpret_cast<unsigned char*>(pub.data()), pub_len,
                                    &pub_len);
    std::string ed_raw(32, '\0');
    std::size_t ed_len = 32;
    EVP_PKEY_get_raw_public_key(ed.get(), reinterpret_cast<unsigned char*>(ed_raw.data()), &ed_len);
    {
        std::lock_guard g(m);
        if (small_order_ed25519)
            ed_raw = *small_order_ed25519;
    }
    std::string body = fmt::format(
        R"({{"keys":[{{"kty":"RSA","use":"sig","kid":"rsa-1","n":"{}","e":"{}"}},)"
        R"({{"kty":"EC","use":"sig","kid":"ec-1","alg":"ES256","crv":"P-256","x":"{}","y":"{}"}},)"
        R"({{"kty":"OKP","use":"sig","kid":"ed-1","alg":"EdDSA","crv":"Ed25519","x":"{}"}}]}})",
        base64url_encode(bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N)),
        base64url_encode(bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E)),
        base64url_encode(pub.substr(1, 32)), base64url_encode(pub.substr(33, 32)),
        base64url_encode(ed_raw));
    json_reply(res, 200, body);
}

std::string TestService::Impl::id_token(const std::string& nonce, const std::string& access_token) {
    IdTokenFault f;
    SigningKey key;
    bool with_hash;
    std::optional<std::string> small_order_key;
    {
        std::lock_guard g(m);
        f = id_fault;
        key = signing;
        with_hash = at_hash;
        small_order_key = small_order_ed25519;
    }
    if (f == IdTokenFault::ScalarPlusOrder)
        key = SigningKey::EdDsa;
    std::string alg = key == SigningKey::Rs256   ? "RS256"
                      : key == SigningKey::Ps256 ? "PS256"
                      : key == SigningKey::Es256 ? "ES256"
                                                 : "EdDSA";
    std::string kid = key == SigningKey::Es256   ? "ec-1"
                      : key == SigningKey::EdDsa ? "ed-1"
                                                 : "rsa-1";
    if (f == IdTokenFault::AlgNone)
        alg = "none";
    if (f == IdTokenFault::Hs256WithPublicKey)
        alg = "HS256";
    if (f == IdTokenFault::UnknownKid)
        kid = "rotated-away";
    if (f == IdTokenFault::KeyTypeMismatch) {
        alg = "ES256";
        kid = "rsa-1";
    }
    std::string header = fmt::format(R"({{"alg":"{}","typ":"JWT","kid":"{}"{}}})", alg, kid,
                                     f == IdTokenFault::CritHeader ? R"(,"crit":["exp"])" : "");
    std::time_t now = std::time(nullptr);
    std::string iss = f == IdTokenFault::WrongIssuer ? issuer() + "/" : issuer();
    std::string aud = R"("lantern-desktop")";
    if (f == IdTokenFault::WrongAudience)
        aud = R"("someone-else")";
    if (f == IdTokenFault::SeveralAudiencesWithoutAzp)
        aud = R"(["lantern-desktop","other"])";
    std::string claims = "{\"iss\":" + json_string(iss) + ",\"aud\":" + aud;
    if (f == IdTokenFault::WrongAzp)
        claims += R"(,"azp":"other")";
    if (f != IdTokenFault::MissingSub)
        claims += R"(,"sub":"user-1")";
    if (f != IdTokenFault::MissingExp)
        claims += fmt::format(",\"exp\":{}", f == IdTokenFault::Expired ? now - 120 : now + 600);
    if (f != IdTokenFault::MissingIat)
        claims += fmt::format(",\"iat\":{}", f == IdTokenFault::IssuedInFuture ? now + 600 : now);
    claims += ",\"nonce\":" + json_string(f == IdTokenFault::WrongNonce ? nonce + "x" : nonce);
    if (with_hash) {
        std::string h = key == SigningKey::EdDsa ? quorvane_launcher::crypto::sha512(access_token)
                                                 : quorvane_launcher::crypto::sha256(access_token);
        std::string half = h.substr(0, h.size() / 2);
        if (f == IdTokenFault::BadAtHash)
            half[0] ^= 1;
        claims += ",\"at_hash\":" + json_string(base64url_encode(half));
    }
    std::string input = base64url_encode(header) + "." + base64url_encode(claims + "}");
    std::string sig;
    if (f == IdTokenFault::AlgNone) {
        sig = "";
    } else if (f == IdTokenFault::Hs256WithPublicKey) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), rsa_public_pem.data(), static_cast<int>(rsa_public_pem.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
        sig.assign(reinterpret_cast<char*>(mac), len);
    } else if (key == SigningKey::Rs256 || key == SigningKey::Ps256 ||
               f == IdTokenFault::KeyTypeMismatch) {
        sig = sign_with(rsa.get(), EVP_sha256(), input, key == SigningKey::Ps256);
    } else if (key == SigningKey::Es256) {
        sig = ecdsa_raw(sign_with(ec.get(), EVP_sha256(), input, false));
    } else if (small_order_key) {
        auto forged = forge_under_small_order_key(*small_order_key, [&](int i) {
            return base64url_encode(header) + "." +
                   base64url_encode(claims + fmt::format(",\"jti\":\"forged-{}\"}}", i));
        });
        input = std::move(forged.message);
        sig = std::move(forged.signature);
    } else {
        sig = sign_with(ed.get(), nullptr, input, false);
    }
    if (f == IdTokenFault::BadSignature && !sig.empty())
        sig[sig.size() / 2] ^= 1;
    if (f == IdTokenFault::ScalarPlusOrder)
        sig = with_scalar_plus_order(sig);
    return input + "." + base64url_encode(sig);
}

// Makes a token pair and the JSON that reports it. A nonce means a code was redeemed, so an ID
// token goes along; a refresh passes none and gets no ID token.
std::string TestService::Impl::issue(const std::optional<std::string>& nonce) {
    std::string at = random_token("at-");
    std::string rt = random_token("rt-");
    std::optional<std::uint64_t> life;
    bool no_refresh, no_id;
    {
        std::lock_guard g(m);
        // Both tokens are registered before the reply exists, so a client can use them as soon as
        // it reads them. The refresh token is stored even when the reply leaves it out.
        access.insert(at);
        refresh.insert(rt);
        life = expires_in;
        no_refresh = omit_refresh;
        no_id = omit_id;
        if (nonce)
            nonces.push_back(*nonce);
    }
    std::string body = "{\"access_token\":" + json_string(at) + ",\"token_type\":\"Bearer\"";
    if (life)
        body += fmt::format(",\"expires_in\":{}", *life);
    if (!no_refresh)
        body += ",\"refresh_token\":" + json_string(rt);
    // id_token takes m itself, so it is called only after the block above has released it.
    if (nonce && !no_id)
        body += ",\"id_token\":" + json_string(id_token(*nonce, at));
    body += R"(,"scope":"openid profile offline_access launcher"})";
    return body;
}

// Checks the authorization request and answers with a redirect that carries a code or an error.
void TestService::Impl::authorize_endpoint(const LoggedRequest& r, httplib::Response& res) {
    auto p = parse_params(r.query);
    std::string redirect = get_param(p, "redirect_uri");
    static const std::regex loopback(R"(^http://127\.0\.0\.1:[0-9]{1,5}/callback$)");
    // A bad redirect_uri is answered directly, since there is no acceptable address to send an
    // error to. Later problems travel back through the redirect.
    if (!std::regex_match(redirect, loopback)) {
        res.status = 400;
        res.set_content("bad redirect_uri", "text/plain");
        return;
    }
    std::string state = get_param(p, "state");
    // The surrounding spaces make each scope match as a whole word: " openid " is found in "
    // openid profile " but not in " openidx ".
    std::string scope = " " + get_param(p, "scope") + " ";
    // A SHA-256 challenge is 32 bytes, which is 43 characters in base64url without padding.
    bool ok = get_param(p, "response_type") == "code" &&
              get_param(p, "client_id") == "lantern-desktop" &&
              get_param(p, "code_challenge_method") == "S256" &&
              get_param(p, "code_challenge").size() == 43 && get_param(p, "prompt") == "login" &&
              !state.empty() && !get_param(p, "nonce").empty();
    for (const char* s : {" openid ", " profile ", " offline_access ", " launcher "})
        ok = ok && scope.find(s) != std::string::npos;
    AuthorizeMode mode;
    {
        std::lock_guard g(m);
        mode = authorize;
    }
    // A valid request first gets the page. Its form returns with confirm=1 and then proceeds as in
    // normal mode. An invalid request skips the page and gets the error redirect.
    if (mode == AuthorizeMode::Page) {
        if (ok && get_param(p, "confirm") != "1")
            return continue_page(p, res);
        mode = AuthorizeMode::Normal;
    }
    std::string location = redirect + "?";
    auto add = [&](std::string_view k, std::string_view v) {
        if (location.back() != '?')
            location += "&";
        location += std::string(k) + "=" + quorvane_launcher::http::form_encode(v);
    };
    if (!ok) {
        add("error", "invalid_request");
    } else if (mode == AuthorizeMode::Deny) {
        // Under NoCode neither this branch nor the next one applies, so the redirect carries no
        // code and no error.
        add("error", "access_denied");
    } else if (mode != AuthorizeMode::NoCode) {
        std::string code = random_token("code-");
        {
            std::lock_guard g(m);
            // Stored before the redirect goes out, so the client cannot present a code the token
            // endpoint does not yet know.
            codes[code] = Code{get_param(p, "code_challenge"), redirect, get_param(p, "nonce")};
        }
        add("code", code);
    }
    // State and issuer are added after the outcome is chosen, so their faults show up in error
    // redirects as well.
    add("state", mode == AuthorizeMode::WrongState ? state + "x" : state);
    if (mode != AuthorizeMode::OmitIss)
        add("iss", issuer());
    res.status = 302;
    res.set_header("Location", location);
    res.set_content("", "text/html");
}

// Both kinds of quote are replaced, so the result can stand inside an attribute value as well as
// in text.
static std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The sign-in page a person sees in the browser: the request's own parameters go back as hidden
// fields of a form, with "confirm=1" added by its one button.
void TestService::Impl::continue_page(const std::multimap<std::string, std::string>& params,
                                      httplib::Response& res) {
    std::string fields;
    for (const auto& [k, v] : params) {
        // An incoming confirm is left out, because the form adds its own and would otherwise send
        // two.
        if (k != "confirm")
            fields += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">\n",
                                  html_escape(k), html_escape(v));
    }
    // Used when the account JSON does not parse or holds no string under user.name, which a test
    // can bring about through set_account_json.
    std::string name = "Mossbury";
    {
        std::lock_guard g(m);
        if (auto doc = json::parse(account)) {
            const json::Value* user = doc->find("user");
            const json::Value* n = user ? user->find("name") : nullptr;
            if (n && n->kind == json::Kind::String)
                name = n->text;
        }
    }
    // The form uses GET, so the browser builds the new query from the hidden fields and the action
    // needs none of its own.
    std::string body =
        fmt::format("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>Sign in</title></head>\n<body>\n<h1>Continue as {0}</h1>\n"
                    "<form method=\"get\" action=\"{1}/oauth2/authorize\">\n{2}"
                    "<input type=\"hidden\" name=\"confirm\" value=\"1\">\n"
                    "<button type=\"submit\">Continue</button>\n</form>\n</body></html>\n",
                    html_escape(name), html_escape(issuer()), fields);
    res.status = 200;
    res.set_content(body, "text/html; charset=utf-8");
}

// Redeems an authorization code or a refresh token. Failures answer 400 with an OAuth error code,
// and the content type and client are checked before the grant.
void TestService::Impl::token(const LoggedRequest& r, httplib::Response& res) {
    auto p = parse_params(r.body);
    auto error = [&](const char* code) {
        json_reply(res, 400, fmt::format(R"({{"error":"{}"}})", code));
    };
    // Only the start is compared, so a charset after the type is accepted.
    if (!lower(r.header("content-type").value_or(""))
             .starts_with("application/x-www-form-urlencoded"))
        return error("invalid_request");
    if (get_param(p, "client_id") != "lantern-desktop")
        return error("invalid_client");
    std::string grant = get_param(p, "grant_type");
    if (grant == "authorization_code") {
        // Copied out so that the hash and the comparisons below run without the lock.
        Code code;
        {
            std::lock_guard g(m);
            auto it = codes.find(get_param(p, "code"));
            if (it == codes.end() || it->second.used)
                return error("invalid_grant");
            it->second.used = true; // single use, even when the rest fails
            code = it->second;
        }
        // Proves that the client redeeming the code is the one that began the sign-in: the hash of
        // its verifier must equal the challenge stored with the code. The redirect_uri must be the
        // same string as before.
        std::string challenge =
            base64url_encode(quorvane_launcher::crypto::sha256(get_param(p, "code_verifier")));
        if (challenge != code.challenge || get_param(p, "redirect_uri") != code.redirect_uri)
            return error("invalid_grant");
        // issue locks m, so it may only be called once the block above has ended.
        return json_reply(res, 200, issue(code.nonce));
    }
    if (grant == "refresh_token") {
        {
            std::lock_guard g(m);
            auto it = refresh.find(get_param(p, "refresh_token"));
            if (it == refresh.end())
                return error("invalid_grant");
            refresh.erase(it); // rotation: a refresh token works once
        }
        // A new pair without an ID token. Access tokens issued earlier are not touched and stay
        // valid.
        return json_reply(res, 200, issue(std::nullopt));
    }
    error("unsupported_grant_type");
}

// The scheme is matched with its exact case, and the token is whatever follows the seven
// characters of "Bearer ". It is valid while it is in the access set.
bool TestService::Impl::bearer_ok(const LoggedRequest& r) {
    auto h = r.header("authorization");
    if (!h || !h->starts_with("Bearer "))
        return false;
    std::lock_guard g(m);
    return access.count(h->substr(7)) > 0;
}

void TestService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    if (auto pause = delay_ms.load(); pause > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    LoggedRequest r;
    r.method = req.method;
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
            continue;
        r.headers.emplace_back(lower(k), v);
    }
    r.body = req.body;
    std::function<void(const LoggedRequest&)> observe;
    {
        std::lock_guard g(m);
        log.push_back(r);
        observe = observer;
    }
    if (observe)
        observe(r);
    if (apply_fault(r, res) || apply_route(r, res))
        return;

    const std::string auth = "/api/auth";
    if (r.method == "GET" && r.path == auth + "/.well-known/openid-configuration")
        return discovery(res);
    if (r.method == "GET" && r.path == auth + "/jwks")
        return jwks(res);
    if (r.method == "GET" && r.path == auth + "/oauth2/authorize")
        return authorize_endpoint(r, res);
    if (r.method == "POST" && r.path == auth + "/oauth2/token")
        return token(r, res);

    if (r.method == "POST" && r.path == "/v1/launcher/sign-out") {
        auto h = r.header("authorization");
        if (!h || !h->starts_with("Bearer "))
            return json_reply(res, 401, "{}");
        std::lock_guard g(m);
        std::string t = h->substr(7);
        revoked.push_back(t);
        access.erase(t);
        res.status = 204;
        return;
    }
    static const std::regex release(R"(^/v1/manifests/releases/([a-z]+)$)");
    static const std::regex blob(R"(^/v1/launcher/blobs/([a-z]+)/([0-9a-f]{64})$)");
    std::smatch match;
    bool api = r.path.starts_with("/v1/");
    if (api && !bearer_ok(r))
        return json_reply(res, 401, R"({"error":"unauthorized"})");
    if (r.method == "GET" && r.path == "/v1/launcher/me") {
        std::lock_guard g(m);
        return json_reply(res, 200, account);
    }
    if (r.method == "GET" && std::regex_match(r.path, match, release)) {
        std::lock_guard g(m);
        auto it = releases.find(match[1]);
        if (it == releases.end() || r.query != "split=1")
            return json_reply(res, 404, "{}");
        if (it->second.addon)
            res.set_header("x-lantern-addon", *it->second.addon);
        if (it->second.guides)
            res.set_header("x-lantern-guides", *it->second.guides);
        return json_reply(res, 200, it->second.body);
    }
    if (r.method == "GET" && std::regex_match(r.path, match, blob)) {
        std::lock_guard g(m);
        auto it = blobs.find(std::string(match[1]) + "/" + std::string(match[2]));
        if (it == blobs.end())
            return json_reply(res, 404, "{}");
        res.status = 200;
        res.set_content_provider(
            it->second->size(), "application/octet-stream",
            [bytes = it->second](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(bytes->data() + offset, std::min<std::size_t>(length, 65536));
            });
        return;
    }
    if (r.path == "/v1/launcher/recording" && (r.method == "POST" || r.method == "DELETE")) {
        std::lock_guard g(m);
        if (r.method == "POST")
            recording = r.body;
        else
            recording.reset();
        res.status = 204;
        return;
    }
    json_reply(res, 404, R"({"error":"not found"})");
}

TestService::TestService() : TestService(ServiceOptions{}) {}

TestService::TestService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    std::string tmpl = (fs::temp_directory_path() / "lantern-service.XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    s.dir = tmpl;
    s.certs = make_certificates(s.dir);
    s.rsa = generate("RSA");
    s.ec = generate("EC", "P-256");
    s.ed = generate("ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, s.rsa.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    s.rsa_public_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);

    s.server = std::make_unique<httplib::SSLServer>(s.certs.server_cert.c_str(),
                                                    s.certs.server_key.c_str());
    if (!s.server->is_valid())
        throw std::runtime_error("test service: TLS set-up failed");
    // Never the bottleneck of a client that fetches many small files: no Nagle delay, connections
    // kept for as many requests as a client sends, and a worker for every open connection.
    s.server->set_tcp_nodelay(true);
    s.server->set_keep_alive_max_count(std::numeric_limits<int>::max());
    s.server->new_task_queue = [&s] { return new CountingPool(worker_threads, s.accepted); };
    // The library listens with a backlog of 5: a client opening 16 connections at once would see
    // some of them dropped and retried a second later. The listening socket is kept to widen it.
    int listening = -1;
    s.server->set_socket_options([&listening](int fd) {
        httplib::default_socket_options(fd);
        listening = fd;
    });
    auto h = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
    s.server->Get(".*", h);
    s.server->Post(".*", h);
    s.server->Delete(".*", h);
    s.server->Put(".*", h);
    if (options.port > 0) {
        if (!s.server->bind_to_port("127.0.0.1", options.port))
            throw std::runtime_error(
                fmt::format("test service: cannot listen on 127.0.0.1:{}", options.port));
        s.port = options.port;
    } else {
        s.port = s.server->bind_to_any_port("127.0.0.1");
    }
    if (s.port <= 0)
        throw std::runtime_error("test service: cannot bind");
    if (listening < 0 || ::listen(listening, SOMAXCONN) != 0)
        throw std::runtime_error("test service: cannot widen the listen backlog");
    if (options.ca_copy) {
        fs::create_directories(options.ca_copy->parent_path());
        fs::path tmp = *options.ca_copy;
        tmp += ".tmp";
        fs::copy_file(s.certs.ca_cert, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, *options.ca_copy);
    }
    s.thread = std::thread([&s] { s.server->listen_after_bind(); });
    // stop() does nothing before the loop runs: wait for it so the destructor cannot hang.
    while (!s.server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: the loop is told to stop, then open connections are ended so that idle
// workers wake, and only then is the thread joined. The files are removed once nothing uses them.
TestService::~TestService() {
    impl_->server->stop();
    end_accepted_connections(impl_->port);
    if (impl_->thread.joinable())
        impl_->thread.join();
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(impl_->dir, ec);
}

std::string TestService::base() const {
    return impl_->base();
}
std::string TestService::issuer() const {
    return impl_->issuer();
}
// The file is removed with the service, so the path is of use only while this object lives.
const fs::path& TestService::ca_file() const {
    return impl_->certs.ca_cert;
}
quorvane_launcher::http::Endpoint TestService::endpoint() const {
    return {impl_->base(), impl_->certs.ca_cert};
}

void TestService::set_request_delay(std::chrono::milliseconds delay) {
    impl_->delay_ms.store(delay.count());
}
// Counts connections and not requests: ten requests over one kept-alive connection add one.
std::size_t TestService::connections() const {
    return impl_->accepted.load();
}
// The service keeps listening, so a client's next request has to open a new connection.
void TestService::drop_connections() {
    end_accepted_connections(impl_->port);
}

void TestService::fail(std::string method, std::string path, Reply reply, int times) {
    std::lock_guard g(impl_->m);
    impl_->faults.push_back({std::move(method), std::move(path), std::move(reply), times});
}
void TestService::add_route(Route route) {
    std::lock_guard g(impl_->m);
    impl_->routes.push_back(std::move(route));
}
void TestService::clear_faults() {
    std::lock_guard g(impl_->m);
    impl_->faults.clear();
}

#define LANTERN_SETTER(fn, type, field)                                                            \
    void TestService::fn(type v) {                                                                 \
        std::lock_guard g(impl_->m);                                                               \
        impl_->field = std::move(v);                                                               \
    }
LANTERN_SETTER(set_signing_key, SigningKey, signing)
LANTERN_SETTER(set_id_token_fault, IdTokenFault, id_fault)
LANTERN_SETTER(set_authorize_mode, AuthorizeMode, authorize)
LANTERN_SETTER(set_expires_in, std::optional<std::uint64_t>, expires_in)
LANTERN_SETTER(set_omit_refresh_token, bool, omit_refresh)
LANTERN_SETTER(set_omit_id_token, bool, omit_id)
LANTERN_SETTER(set_at_hash, bool, at_hash)
LANTERN_SETTER(set_small_order_ed25519_key, std::optional<std::string>, small_order_ed25519)
LANTERN_SETTER(set_account_json, std::string, account)
#undef LANTERN_SETTER

void TestService::set_discovery_member(std::string name, std::optional<std::string> raw_json) {
    std::lock_guard g(impl_->m);
    // The value is inserted unquoted, so a string must bring its own quotes. No value removes the
    // member from the document.
    impl_->discovery_overrides[std::move(name)] = std::move(raw_json);
}

void TestService::set_release(std::string channel, std::string body,
                              std::optional<std::string> addon_rev,
                              std::optional<std::string> guides_rev) {
    std::lock_guard g(impl_->m);
    // Replaces the channel's earlier release as a whole, so a revision not given again is gone.
    impl_->releases[std::move(channel)] = {std::move(body), std::move(addon_rev),
                                           std::move(guides_rev)};
}

void TestService::set_blob(std::string tier, std::string sha256, std::string bytes) {
    std::lock_guard g(impl_->m);
    impl_->blobs[tier + "/" + sha256] = std::make_shared<const std::string>(std::move(bytes));
}

// Gives a test a working pair without going through a sign-in. The random parts are made before
// the lock is taken.
TestService::Issued TestService::issue_tokens() {
    Issued t{random_token("at-"), random_token("rt-")};
    std::lock_guard g(impl_->m);
    impl_->access.insert(t.access);
    impl_->refresh.insert(t.refresh);
    return t;
}

// Registers a token of the test's own choosing; like an issued one, it works once.
void TestService::add_refresh_token(std::string token) {
    std::lock_guard g(impl_->m);
    impl_->refresh.insert(std::move(token));
}

// Refresh tokens stay valid, so a client can still recover through the refresh grant.
void TestService::expire_access_tokens() {
    std::lock_guard g(impl_->m);
    impl_->access.clear();
}

bool TestService::access_valid(const std::string& token) const {
    std::lock_guard g(impl_->m);
    return impl_->access.count(token) > 0;
}
bool TestService::refresh_valid(const std::string& token) const {
    std::lock_guard g(impl_->m);
    return impl_->refresh.count(token) > 0;
}
// Listed in order of sign-out, with repeats and tokens that were not valid at the time included.
std::vector<std::string> TestService::revoked() const {
    std::lock_guard g(impl_->m);
    return impl_->revoked;
}
std::optional<std::string> TestService::recording() const {
    std::lock_guard g(impl_->m);
    return impl_->recording;
}
// Replaces the previous observer, and an empty function switches it off. It is called on worker
// threads, possibly several at once, before the reply is made, so a slow observer holds the
// request up.
void TestService::on_request(std::function<void(const LoggedRequest&)> observer) {
    std::lock_guard g(impl_->m);
    impl_->observer = std::move(observer);
}
// A copy, so a test can go through it while further requests arrive.
std::vector<LoggedRequest> TestService::requests() const {
    std::lock_guard g(impl_->m);
    return impl_->log;
}
// Matches the whole path without the query, so requests that differ only in parameters are
// returned together, in order of arrival.
std::vector<LoggedRequest> TestService::requests_to(std::string_view path) const {
    std::lock_guard g(impl_->m);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl_->log)
        if (r.path == path)
            out.push_back(r);
    return out;
}
void TestService::clear_log() {
    std::lock_guard g(impl_->m);
    impl_->log.clear();
}
// One entry for each redeemed code, in order, recorded even when the ID token was left out of the
// reply.
std::vector<std::string> TestService::nonces() const {
    std::lock_guard g(impl_->m);
    return impl_->nonces;
}

} // namespace lantern_testing
