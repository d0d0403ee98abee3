/*
 * Signs the user in through the browser with the OpenID Connect code flow and PKCE, and later
 * renews the tokens. login discovers the issuer's endpoints and keys, opens the browser, waits on
 * a loopback port for the code, trades it for tokens and hands them out after the ID token has
 * been verified. refresh needs just the stored refresh token and does no discovery. Both send
 * their HTTP requests through Transport::send, which accepts three URLs under the issuer and
 * nothing else. Answers holding tokens are wiped from memory once parsed.
 */
#include "oidc.hpp"

#include "crypto.hpp"
#include "diagnostics.hpp"
#include "qv_auction_ingest/hex.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_wow_paths/paths.hpp"
#include "signin.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

namespace quorvane_launcher::oidc {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_core::IoError;

// ---- keys ----------------------------------------------------------------------------------

struct Jwk {
    std::string kty; // "RSA", "EC", "OKP"
    // A token that names a kid is tried against keys with that same kid; one without a kid is
    // tried against every key of the right type.
    std::optional<std::string> kid;
    // When present, the key serves this algorithm alone, so an RSA key marked RS256 is passed over
    // for a PS256 token.
    std::optional<std::string> alg;
    // Not null for a key inside a KeySet, since parse drops those it could not build.
    std::shared_ptr<EVP_PKEY> key;
};

// These members are defaulted here, below Jwk, because moving or destroying the stored keys needs
// the complete type.
KeySet::KeySet() = default;
KeySet::KeySet(KeySet&&) noexcept = default;
KeySet& KeySet::operator=(KeySet&&) noexcept = default;
KeySet::~KeySet() = default;
std::size_t KeySet::size() const {
    return keys_.size();
}

namespace {

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Takes over the caller's reference. Null gives an empty pointer, which is how the key builders
// report failure.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) {
    if (!k)
        return nullptr;
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Builds a public key from the parameters gathered in bld. The builder stays the caller's to free,
// while the array made from it is freed here whether or not the import worked. OpenSSL keeps
// references to the pushed numbers and buffers until this conversion, so the caller's values must
// still be alive during the call.
std::shared_ptr<EVP_PKEY> from_params(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    if (!params)
        return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) != 1)
        k = nullptr;
    OSSL_PARAM_free(params);
    return own(k);
}

// Absent, not a string and not decodable all give the same empty result, so the callers need a
// single test.
std::optional<std::string> b64_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    if (!m || m->kind != json::Kind::String)
        return std::nullopt;
    return crypto::base64url_decode(m->text);
}

std::optional<std::string> string_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    if (!m || m->kind != json::Kind::String)
        return std::nullopt;
    return m->text.str();
}

std::shared_ptr<EVP_PKEY> rsa_key(const json::Value& v) {
    auto n = b64_member(v, "n");
    auto e = b64_member(v, "e");
    if (!n || !e || n->empty() || e->empty())
        return nullptr;
    // JWK numbers are big-endian bytes, the order BN_bin2bn reads. BN_num_bits ignores leading
    // zero bits, so padding a short modulus with zero bytes does not get it past the length test
    // below.
    std::unique_ptr<BIGNUM, BnDeleter> bn_n(BN_bin2bn(
        reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
    std::unique_ptr<BIGNUM, BnDeleter> bn_e(BN_bin2bn(
        reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
    // Signatures of shorter RSA keys can be forged; JWS asks for at least 2048 bits.
    if (!bn_n || !bn_e || BN_num_bits(bn_n.get()) < 2048)
        return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::shared_ptr<EVP_PKEY> key;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        key = from_params("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

std::shared_ptr<EVP_PKEY> ec_key(const json::Value& v) {
    // An absent curve compares unequal too, so it is refused like a wrong one.
    if (string_member(v, "crv") != "P-256")
        return nullptr;
    auto x = b64_member(v, "x");
    auto y = b64_member(v, "y");
    // Each coordinate must come at its full 32 bytes, leading zeros included, or the halves of the
    // point below would shift.
    if (!x || !y || x->size() != 32 || y->size() != 32)
        return nullptr;
    // Uncompressed point form: the byte 04, then x, then y, 65 bytes in all. The import in
    // from_params refuses a point that is not on the curve.
    std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::shared_ptr<EVP_PKEY> key;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        key = from_params("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

std::shared_ptr<EVP_PKEY> ed25519_key(const json::Value& v) {
    if (string_member(v, "crv") != "Ed25519")
        return nullptr;
    // Like a short RSA key or an EC point off its curve, a key that cannot be trusted (not a curve
    // point, or of small order: anyone can sign for it) is left out of the set.
    auto x = b64_member(v, "x");
    if (!x || !qv_auction_ingest::signing::is_usable_ed25519_key(*x))
        return nullptr;
    return own(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(x->data()), 32));
}

} // namespace

// Empty only when the document is not a key set at all. A single key that is malformed, of an
// unknown type or too weak is skipped, so one odd entry does not block sign-in; the set may end up
// with no keys, and verification then finds no match.
std::optional<KeySet> KeySet::parse(const json::Value& v) {
    if (v.kind != json::Kind::Object)
        return std::nullopt;
    const json::Value* keys = v.find("keys");
    if (!keys || keys->kind != json::Kind::Array)
        return std::nullopt;
    KeySet set;
    for (const auto& k : keys->items) {
        if (k.kind != json::Kind::Object)
            continue;
        auto kty = string_member(k, "kty");
        if (!kty)
            continue;
        // A key meant for something other than signatures is not used for them.
        if (auto use = k.find("use");
            use && !(use->kind == json::Kind::String && use->text == "sig"))
            continue;
        Jwk jwk{*kty, string_member(k, "kid"), string_member(k, "alg"), nullptr};
        if (*kty == "RSA")
            jwk.key = rsa_key(k);
        else if (*kty == "EC")
            jwk.key = ec_key(k);
        else if (*kty == "OKP")
            jwk.key = ed25519_key(k);
        // An unknown kty matches no branch above, leaves the key null and is dropped here.
        if (jwk.key)
            set.keys_.push_back(std::move(jwk));
    }
    return set;
}

namespace {

// Expects an algorithm already checked against the supported list: whatever is not EdDSA or ES256
// is handled as RSA with SHA-256. Each branch confirms the key's actual type first, so a key
// cannot be used with another family's algorithm.
bool verify_signature(const std::string& alg, EVP_PKEY* key, std::string_view input,
                      std::string_view sig) {
    if (alg == "EdDSA") {
        // The one Ed25519 check, with its key and scalar rules, takes the raw key.
        std::string raw(32, '\0');
        std::size_t len = raw.size();
        if (!EVP_PKEY_is_a(key, "ED25519") ||
            EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) !=
                1 ||
            len != raw.size())
            return false;
        return qv_auction_ingest::signing::verify_ed25519(raw, sig, input);
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx)
        return false;
    EVP_PKEY_CTX* pctx = nullptr;
    // Declared outside the ES256 branch because sig is pointed at it there and read at the very
    // end.
    std::string der;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    if (alg == "ES256") {
        // A JWS ES256 signature is r and s side by side, 32 bytes each, whereas OpenSSL expects a
        // DER sequence. The lines below convert one into the other.
        if (!EVP_PKEY_is_a(key, "EC") || sig.size() != 64)
            return false;
        ECDSA_SIG* es = ECDSA_SIG_new();
        BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
        BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
        // On success the signature object owns r and s, and freeing it frees them. On failure they
        // still belong to this function, so all three are released; the free functions accept
        // null.
        if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
            BN_free(r);
            BN_free(s);
            ECDSA_SIG_free(es);
            return false;
        }
        unsigned char* out = nullptr;
        // With out null, OpenSSL allocates the buffer itself, hence the OPENSSL_free after the
        // copy.
        int len = i2d_ECDSA_SIG(es, &out);
        ECDSA_SIG_free(es);
        if (len <= 0)
            return false;
        der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
        OPENSSL_free(out);
        sig = der;
    } else if (!EVP_PKEY_is_a(key, "RSA")) {
        return false;
    }
    // Sets pctx, which belongs to ctx and must not be freed separately. The padding can be set
    // only after this call.
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1)
        return false;
    if (alg == "PS256") {
        // RS256 keeps OpenSSL's default PKCS#1 v1.5 padding. PS256 needs PSS, with a salt as long
        // as the digest, 32 bytes for SHA-256.
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
            return false;
    }
    // Compared with 1 because a failure may be 0 or a negative number, and a negative one would
    // read as true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), data, input.size()) == 1;
}

// Gives the kty a key must have for this algorithm. The last case stands for EdDSA, the one other
// algorithm that verify_id_token lets through.
std::string_view key_type_for(const std::string& alg) {
    if (alg == "RS256" || alg == "PS256")
        return "RSA";
    if (alg == "ES256")
        return "EC";
    return "OKP";
}

// With a repeated name, two readers could each pick a different value for the same claim, so such
// tokens are refused outright. Looks at the object's own members, not at nested ones.
bool has_duplicates(const json::Value& v) {
    std::set<std::string_view> seen;
    for (const auto& [k, _] : v.members)
        if (!seen.insert(k).second)
            return true;
    return false;
}

std::optional<double> number_claim(const json::Value& claims, std::string_view name) {
    const json::Value* m = claims.find(name);
    if (!m || m->kind != json::Kind::Number)
        return std::nullopt;
    auto d = json::read<double>(*m);
    // The time checks depend on this: an infinite exp would never expire, and NaN makes every
    // comparison false, so it would pass as well.
    if (!d || !std::isfinite(*d))
        return std::nullopt;
    return *d;
}

} // namespace

// Succeeds only if every check passes, and otherwise gives a short reason. The order matters: the
// signature is settled before any claim is compared, so nothing in the claims is relied on until a
// key of the issuer has vouched for it. The access token is needed for the optional at_hash claim.
std::expected<void, std::string> verify_id_token(std::string_view jwt, const KeySet& keys,
                                                 const IdTokenExpectations& expect,
                                                 std::string_view access_token) {
    auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
    auto dot1 = jwt.find('.');
    // Exactly two dots are required. If the first is missing, npos is carried over and the test
    // below refuses the token; a third dot is refused too.
    auto dot2 = dot1 == std::string_view::npos ? dot1 : jwt.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || jwt.find('.', dot2 + 1) != std::string_view::npos)
        return fail("not a signed token");
    auto header_text = crypto::base64url_decode(jwt.substr(0, dot1));
    auto claims_text = crypto::base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
    auto sig = crypto::base64url_decode(jwt.substr(dot2 + 1));
    if (!header_text || !claims_text || !sig)
        return fail("bad base64");
    auto header = json::parse(*header_text);
    auto claims = json::parse(*claims_text);
    if (!header || header->kind != json::Kind::Object || has_duplicates(*header))
        return fail("bad header");
    if (!claims || claims->kind != json::Kind::Object || has_duplicates(*claims))
        return fail("bad claims");

    // The algorithm: one of ours and one the issuer announced; never "none" or an HMAC (which
    // would let anyone who knows the public key sign).
    auto alg = string_member(*header, "alg");
    static const std::set<std::string> supported = {"RS256", "PS256", "ES256", "EdDSA"};
    // Both lists must contain it. An algorithm the issuer announces but verify_signature does not
    // handle stops here, instead of falling into its RSA branch.
    if (!alg || !supported.count(*alg) || !expect.algorithms.count(*alg))
        return fail("algorithm not allowed");
    // The header uses crit to name extensions the reader must understand. None are implemented, so
    // its mere presence is a refusal.
    if (header->find("crit"))
        return fail("critical header extensions are not understood");
    auto kid = header->find("kid");
    if (kid && kid->kind != json::Kind::String)
        return fail("bad kid");

    // The signature covers the encoded text, not the decoded JSON: for "aa.bb.cc" this is "aa.bb",
    // with the first dot and without the second.
    std::string input(jwt.substr(0, dot2));
    bool verified = false;
    // Separates the two failures below: no key was fit to try, or some were tried and none
    // matched.
    bool candidate = false;
    for (const Jwk& k : keys.keys_) {
        if (k.kty != key_type_for(*alg))
            continue;
        if (k.alg && *k.alg != *alg)
            continue;
        // A key without a kid does not match a token that names one, because an empty optional
        // differs from any text.
        if (kid && k.kid != kid->text)
            continue;
        candidate = true;
        if (verify_signature(*alg, k.key.get(), input, *sig)) {
            verified = true;
            break;
        }
    }
    if (!candidate)
        return fail("no matching key");
    if (!verified)
        return fail("bad signature");

    // A missing issuer is an empty optional, which differs from the expected text and is refused.
    if (string_member(*claims, "iss") != expect.issuer)
        return fail("wrong issuer");
    // The audience may be one string or an array of strings. Both become a list, so the checks
    // below have one form to deal with; an empty array fails the search for our client id.
    const json::Value* aud = claims->find("aud");
    std::vector<std::string> audiences;
    if (aud && aud->kind == json::Kind::String) {
        audiences.push_back(aud->text.str());
    } else if (aud && aud->kind == json::Kind::Array) {
        for (const auto& a : aud->items) {
            if (a.kind != json::Kind::String)
                return fail("bad audience");
            audiences.push_back(a.text.str());
        }
    } else {
        return fail("no audience");
    }
    if (std::find(audiences.begin(), audiences.end(), std::string(client_id)) == audiences.end())
        return fail("wrong audience");
    auto azp = claims->find("azp");
    // A token meant for several clients must say which one it was issued to. If azp is there it
    // has to be ours, even with a single audience.
    if (audiences.size() > 1 && !azp)
        return fail("several audiences without azp");
    if (azp && !(azp->kind == json::Kind::String && azp->text == client_id))
        return fail("wrong authorized party");

    double now = std::chrono::duration<double>(expect.now.time_since_epoch()).count();
    double skew = static_cast<double>(clock_skew.count());
    auto exp = number_claim(*claims, "exp");
    auto iat = number_claim(*claims, "iat");
    if (!exp || !iat)
        return fail("exp and iat are required");
    // The skew is allowed in the token's favour both times. If it were 60 seconds, an exp of 1000
    // would be refused from 1060 on, and an iat of 1060 would still be accepted at 1000.
    if (now >= *exp + skew)
        return fail("expired");
    if (*iat > now + skew)
        return fail("issued in the future");
    auto sub = string_member(*claims, "sub");
    if (!sub || sub->empty())
        return fail("no subject");
    // The nonce was made for this one sign-in, so a valid token from an earlier one fails here.
    if (string_member(*claims, "nonce") != expect.nonce)
        return fail("wrong nonce");

    // Ties the access token to the signed ID token. The claim is optional and is checked only when
    // present.
    if (const json::Value* at_hash = claims->find("at_hash")) {
        if (at_hash->kind != json::Kind::String)
            return fail("bad at_hash");
        // The hash of the signing algorithm: SHA-256, or SHA-512 for Ed25519.
        std::string digest =
            *alg == "EdDSA" ? crypto::sha512(access_token) : crypto::sha256(access_token);
        if (digest.empty())
            return fail("cannot hash the access token");
        // Only the left half of the digest counts: 16 of the 32 bytes of SHA-256, or 32 of the 64
        // of SHA-512.
        if (crypto::base64url_encode(digest.substr(0, digest.size() / 2)) != at_hash->text)
            return fail("access-token hash differs");
    }
    return {};
}

// ---- tokens ----------------------------------------------------------------------------------

namespace {
// Overwrites the text of a value and of everything nested in it, before the tree is freed.
void wipe_value(json::Value& v) {
    wipe_bytes(v.text.data(), v.text.size());
    for (auto& i : v.items)
        wipe_value(i);
    for (auto& [k, m] : v.members)
        wipe_value(m);
}
} // namespace

std::optional<TokenResponse> parse_token_response(std::string_view body) {
    auto v = json::parse(body);
    if (!v)
        return std::nullopt;
    // Wipes the parsed tree on every way out, early returns included. It is declared after v, so
    // it runs while the tree still exists.
    struct Wipe {
        json::Value& v;
        ~Wipe() { wipe_value(v); }
    } wipe{*v};
    auto rec = json::Record::of(*v);
    if (!rec)
        return std::nullopt;
    TokenResponse r;
    auto at = rec->required<std::string>("access_token");
    r.access_token = SecretString::adopt(std::move(at));
    (void)rec->required<std::string>("token_type");
    r.expires_in = rec->with_default<std::optional<std::uint64_t>>("expires_in", std::nullopt);
    auto rt = rec->with_default<std::optional<std::string>>("refresh_token", std::nullopt);
    if (rt)
        r.refresh_token = SecretString::adopt(std::move(*rt));
    r.id_token = rec->with_default<std::optional<std::string>>("id_token", std::nullopt);
    // The reads above note a failure in the record instead of stopping, so this one test covers
    // them all. Until it passes, the fields of r may hold placeholders.
    if (rec->error())
        return std::nullopt;
    return r;
}

// Turns an answer into the tokens to keep, with the time from which the access token counts as
// stale. The refresh token is required on renewal too: an answer without a new one is an error,
// and the old one is not carried over.
std::expected<Tokens, std::string> tokens(TokenResponse response,
                                          std::chrono::system_clock::time_point now) {
    if (!response.expires_in || !response.refresh_token)
        return std::unexpected(std::string(invalid_response));
    std::uint64_t in = *response.expires_in;
    // Ends 45 seconds early, counted from at most 300 seconds: 3600 gives 255, 120 gives 75, and
    // 30 gives 0, which is stale at once. The test for less than 45 comes first because the
    // unsigned subtraction would wrap to a huge lifetime.
    std::uint64_t lifetime = in < 45 ? 0 : std::min<std::uint64_t>(in, 300) - 45;
    return Tokens{std::move(response.access_token), std::move(*response.refresh_token),
                  now + std::chrono::seconds(lifetime)};
}

std::string issuer_of(std::string_view api_base) {
    return fmt::format("{}/api/auth", api_base);
}

// ---- installation id -------------------------------------------------------------------------

std::expected<std::string, IoError> installation_id(const fs::path& data_dir) {
    // The stored id is reused as long as it is well formed, so it stays the same from run to run.
    fs::path file = data_dir / "installation-id";
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            std::string id = text.str();
            // Exactly 32 hex digits of either case. A truncated file, or one with a trailing
            // newline (33 bytes), fails and is replaced by a fresh id.
            bool ok = !in.bad() && id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
            });
            if (ok)
                return id;
        }
    }
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
        return std::unexpected(
            IoError::from_code(ec, fmt::format("could not create folder {}", data_dir.string())));
    auto bytes = crypto::random_bytes(16);
    if (!bytes)
        return std::unexpected(IoError::other("Randomness unavailable"));
    // One unsigned 128-bit number made of the bytes in the machine's order, printed in full.
    std::string big = *bytes;
    // hex prints the first byte first, so on a little-endian machine the bytes are turned round:
    // 01 02 up to 10 is printed as 10 down to 02 01.
    if constexpr (std::endian::native == std::endian::little)
        std::reverse(big.begin(), big.end());
    std::string id = qv_auction_ingest::hex::encode_hex(std::string_view(big));
    // An id that could not be saved is reported as an error and not used, since the next call
    // would make a different one.
    if (auto w = qv_wow_paths::atomic_write_file(file, id); !w)
        return std::unexpected(w.error());
    return id;
}

// ---- transport -------------------------------------------------------------------------------

Transport::Transport(std::string issuer, fs::path data_dir, std::optional<fs::path> ca_file)
    : issuer_(std::move(issuer)), data_dir_(std::move(data_dir)), ca_file_(std::move(ca_file)) {}

// Acts as a gate: a POST to the token endpoint, or a GET of the key set or the discovery document,
// and any other method or URL is refused before anything is sent. URLs are compared whole, so even
// an added query string is refused. This also covers addresses taken from the discovery document.
std::expected<http::Response, IoError> Transport::send(std::string method, std::string url,
                                                       http::Headers headers,
                                                       std::optional<std::string> body) const {
    if (method == "POST" && url == issuer_ + "/oauth2/token") {
        auto id = installation_id(data_dir_);
        if (!id)
            return std::unexpected(id.error());
        // Replaces a header whatever its case, so none is sent twice. Only the existing name is
        // lowered for the comparison, so the name passed in must be lowercase.
        auto set = [&](std::string_view name, std::string value) {
            std::erase_if(headers, [&](const auto& h) {
                return h.first.size() == name.size() &&
                       std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) == b;
                       });
            });
            headers.emplace_back(std::string(name), std::move(value));
        };
        set("x-lantern-install", *id);
        set("x-lantern-platform", std::string(platform_name()));
        set("x-lantern-version", LANTERN_VERSION);
    } else if (!(method == "GET" && (url == issuer_ + "/jwks" ||
                                     url == issuer_ + "/.well-known/openid-configuration"))) {
        return std::unexpected(IoError::other(std::string(invalid_response)));
    }
    http::Request req{std::move(method), std::move(url), std::move(headers), std::move(body)};
    http::Options opts;
    opts.timeout = request_timeout;
    opts.max_body = answer_limit;
    opts.ca_file = ca_file_;
    auto res = http::send(req, opts);
    // The body may hold a code or a refresh token. It is wiped before the result is looked at, so
    // a failed request is covered too; the caller's own copy remains the caller's to wipe.
    if (req.body)
        wipe_bytes(req.body->data(), req.body->size());
    if (!res)
        return std::unexpected(IoError::other(res.error().message));
    return std::move(*res);
}

// ---- sign-in ---------------------------------------------------------------------------------

namespace {

bool https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme) || url.size() == scheme.size())
        return false;
    char first = url[scheme.size()];
    return first != '/' && first != ':' && first != '?' && first != '#' &&
           url.find_first_of(" \t\r\n") == std::string_view::npos;
}

struct Discovered {
    std::string authorization_endpoint;
    // Optional in the document. login tests for it only when it has a code to exchange.
    std::optional<std::string> token_endpoint;
    std::set<std::string> algorithms;
    KeySet keys;
};

// Compares the media type without its parameters or case: "Application/JSON ; charset=utf-8" is
// cut at the semicolon, loses the trailing space and is lowered to "application/json".
bool json_type(std::string_view content_type) {
    std::string t(content_type.substr(0, content_type.find(';')));
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    for (char& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "application/json";
}

// Fetches the issuer's description, then the keys it points to. Any failure gives the same empty
// result, which login reports as being unable to verify.
std::optional<Discovered> discover(const Transport& t, const std::string& issuer) {
    auto doc = t.send("GET", issuer + "/.well-known/openid-configuration",
                      {{"Accept", "application/json"}}, std::nullopt);
    if (!doc || doc->status != 200 || !json_type(doc->header("content-type").value_or("")))
        return std::nullopt;
    auto v = json::parse(doc->body);
    if (!v || v->kind != json::Kind::Object)
        return std::nullopt;
    auto rec = json::Record::of(*v);
    if (!rec)
        return std::nullopt;
    std::string iss = rec->required<std::string>("issuer");
    Discovered d;
    d.authorization_endpoint = rec->required<std::string>("authorization_endpoint");
    std::string jwks_uri = rec->required<std::string>("jwks_uri");
    d.token_endpoint =
        rec->with_default<std::optional<std::string>>("token_endpoint", std::nullopt);
    (void)rec->required<std::vector<std::string>>("response_types_supported");
    (void)rec->required<std::vector<std::string>>("subject_types_supported");
    auto algs = rec->required<std::vector<std::string>>("id_token_signing_alg_values_supported");
    // The document must name exactly the issuer it was fetched from, or its endpoints and keys
    // would belong to someone else. The check comes before anything from it is used.
    if (rec->error() || iss != issuer)
        return std::nullopt;
    d.algorithms.insert(algs.begin(), algs.end());
    // The address comes from the document, but send accepts only the issuer's own "/jwks", so any
    // other value fails here.
    auto jwks = t.send("GET", jwks_uri, {{"Accept", "application/json"}}, std::nullopt);
    if (!jwks || jwks->status != 200)
        return std::nullopt;
    auto kv = json::parse(jwks->body);
    if (!kv)
        return std::nullopt;
    auto keys = KeySet::parse(*kv);
    if (!keys)
        return std::nullopt;
    d.keys = std::move(*keys);
    return d;
}

// Returns the empty string when no randomness is available. Callers must test for that, or they
// would go on with a guessable value.
std::string random_text(std::size_t n) {
    auto bytes = crypto::random_bytes(n);
    return bytes ? crypto::base64url_encode(*bytes) : std::string();
}

} // namespace

std::expected<Tokens, std::string> login(const http::Endpoint& service, const fs::path& data_dir,
                                         platform::UrlOpener& browser,
                                         std::chrono::milliseconds wait) {
    auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
    std::string issuer = issuer_of(service.base);
    Transport transport(issuer, data_dir, service.ca_file);
    if (!https_url(issuer))
        return fail(invalid_response);

    auto found = discover(transport, issuer);
    if (!found)
        return fail(cannot_verify);
    // The browser request does not pass through Transport, so this address is checked here.
    if (found->authorization_endpoint != issuer + "/oauth2/authorize")
        return fail(invalid_response);

    // Bound before the URL is built, because the port is part of the redirect address, and so that
    // the listener is ready before the browser can answer.
    auto loopback = Loopback::bind();
    if (!loopback)
        return std::unexpected(loopback.error().text());
    std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", loopback->port());

    // Three independent values: the verifier proves to the token endpoint that the exchange comes
    // from whoever began the sign-in, the state goes with the browser's round trip, and the nonce
    // comes back inside the ID token. PKCE asks for a verifier of at least 43 characters, which is
    // what 32 bytes give in unpadded base64url.
    SecretString verifier(random_text(32));
    std::string state = random_text(16);
    std::string nonce = random_text(16);
    if (verifier.empty() || state.empty() || nonce.empty())
        return fail("Randomness unavailable");
    // Only this hash goes through the browser. The verifier itself is first sent with the code, so
    // someone who sees the URL or the redirect cannot redeem the code.
    std::string challenge = crypto::base64url_encode(crypto::sha256(verifier.view()));
    std::string url = found->authorization_endpoint + "?" +
                      http::form_body({{"response_type", "code"},
                                       {"client_id", client_id},
                                       {"state", state},
                                       {"code_challenge", challenge},
                                       {"code_challenge_method", "S256"},
                                       {"redirect_uri", redirect_uri},
                                       {"scope", "openid profile offline_access launcher"},
                                       {"nonce", nonce},
                                       {"prompt", "login"}});
    if (auto opened = browser.open_url(url); !opened) {
        diagnose("could not open the browser: {}", opened.error());
        return fail(cannot_open_browser);
    }
    auto code = loopback->wait(state, issuer, wait);
    if (!code)
        return std::unexpected(code.error().text());
    SecretString code_secret = SecretString::adopt(std::move(*code));

    if (!found->token_endpoint)
        return fail(invalid_response);
    // The redirect address has to be the same text as in the browser request, since the token
    // endpoint compares the two.
    SecretString form(http::form_body({{"grant_type", "authorization_code"},
                                       {"code", code_secret.view()},
                                       {"redirect_uri", redirect_uri},
                                       {"client_id", client_id},
                                       {"code_verifier", verifier.view()}}));
    auto answer = transport.send(
        "POST", *found->token_endpoint,
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
        std::string(form.view()));
    // A lost connection and a refusal get the same message: the user has to start the sign-in
    // again either way.
    if (!answer || answer->status != 200) {
        if (answer)
            wipe_bytes(answer->body.data(), answer->body.size());
        return fail(sign_in_expired);
    }
    auto response = parse_token_response(answer->body);
    // The parsed response has its own copies, so the raw text can go before any of the checks
    // below returns.
    wipe_bytes(answer->body.data(), answer->body.size());
    if (!response)
        return fail(sign_in_expired);
    if (!response->id_token)
        return fail(invalid_response);

    // The clock is read now and not at the start, because the user may have spent minutes in the
    // browser.
    IdTokenExpectations expect{issuer, nonce, found->algorithms, std::chrono::system_clock::now()};
    if (auto ok = verify_id_token(*response->id_token, found->keys, expect,
                                  response->access_token.view());
        !ok) {
        // The exact reason goes to the diagnostics, while the user sees a general message. The
        // tokens are dropped with the response.
        diagnose("ID token refused: {}", ok.error());
        return fail(invalid_response);
    }
    return tokens(std::move(*response));
}

// Has three outcomes the caller must tell apart: new tokens, an empty optional when the service
// says the refresh token is no longer valid, and an error when the renewal could not be completed,
// which says nothing against the stored token.
std::expected<std::optional<Tokens>, ApiError>
refresh(const http::Endpoint& service, const fs::path& data_dir, std::string_view refresh_token) {
    std::string issuer = issuer_of(service.base);
    if (!https_url(issuer))
        return std::unexpected(ApiError::unexpected(std::string(invalid_response)));
    Transport transport(issuer, data_dir, service.ca_file);
    SecretString form(http::form_body({{"grant_type", "refresh_token"},
                                       {"refresh_token", refresh_token},
                                       {"client_id", client_id}}));
    auto answer = transport.send(
        "POST", issuer + "/oauth2/token",
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
        std::string(form.view()));
    auto unavailable = [] {
        return std::unexpected(ApiError::network(std::string(renewal_unavailable)));
    };
    if (!answer)
        return unavailable();
    // Wipes the raw answer on each return below, after the parsed copies have been made.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe_bytes(s.data(), s.size()); }
    } wipe{answer->body};
    if (answer->status != 200) {
        auto err = json::parse(answer->body);
        const json::Value* code = err ? err->find("error") : nullptr;
        // Only this error code means the sign-in is over. A 400 with "invalid_grant" gives the
        // empty optional; a 503, or a 400 with another code, counts as unavailable, so a passing
        // fault does not sign the user out.
        if (answer->status >= 400 && code && code->kind == json::Kind::String &&
            code->text == "invalid_grant")
            return std::optional<Tokens>{};
        return unavailable();
    }
    auto response = parse_token_response(answer->body);
    if (!response)
        return unavailable();
    auto t = tokens(std::move(*response));
    // The answer was readable but lacked the lifetime or the new refresh token, so it is reported
    // as unexpected and not as a network failure.
    if (!t)
        return std::unexpected(ApiError::unexpected(t.error()));
    return std::optional<Tokens>(std::move(*t));
}

} // namespace quorvane_launcher::oidc
