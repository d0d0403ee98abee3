/*
 * Computes SHA-256 digests, whole or piece by piece, and decides whether an Ed25519 key and
 * signature are acceptable, with OpenSSL doing the hashing and big-number work. A verification
 * passes through gates in a fixed order: key length, curve membership, small-order table,
 * signature length, range of S, and only then OpenSSL's own check. The length gates come first
 * because the helpers behind them read or copy 32 bytes without checking. An OpenSSL failure never
 * counts as success: digests come back as empty text and the key and signature checks return
 * false.
 */
#include "qv_auction_ingest/signing.hpp"

#include "qv_auction_ingest/hex.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qv_auction_ingest::signing {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex::encode_hex(std::span<const unsigned char>(digest, sizeof digest));
}

// Kept out of the header so that OpenSSL types stay private to this source.
struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    // Also cleared by a failed update and by hex(), so one failure sticks until the object is
    // replaced.
    bool ok = false; // the context could be made and started
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}
// Defaulted here rather than in the header because unique_ptr can delete State only where the type
// is complete. After a move the source holds no state, so it may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(std::string_view piece) {
    // After a failure or after hex() the piece is dropped silently; the caller learns of it from
    // the empty result of hex().
    if (state_->ok)
        state_->ok = EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size()) == 1;
}

std::string Sha256::hex() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1 ||
        length != sizeof digest)
        return {}; // OpenSSL out of memory: a digest that matches no content hash
    // The context is finalized and cannot be continued, so a second call to hex() returns empty
    // text instead of finalizing again.
    state_->ok = false;
    return hex::encode_hex(std::span<const unsigned char>(digest, sizeof digest));
}

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Starts at zero; null when allocation fails, which the caller has to test before use.
Bn bn() {
    return Bn(BN_new());
}

using Bytes32 = std::array<unsigned char, 32>;

// The key (32 bytes) with the sign bit of x cleared: the little-endian y.
Bytes32 y_of(std::string_view key) {
    // The copy is bounded by the key, not by the array, so the key must not exceed 32 bytes;
    // is_usable_ed25519_key checks that first.
    Bytes32 y{};
    std::copy(key.begin(), key.end(), y.begin());
    // Bit 255 holds the sign of x, so a last byte of 0xff becomes 0x7f and both signs give the
    // same y.
    y[31] &= 0x7f;
    return y;
}

// Whether x^2 = (y^2 - 1) / (d y^2 + 1) has a root mod p, i.e. that quotient is 0 or a quadratic
// residue (Euler's criterion). OpenSSL would take bytes without one and fail only later.
bool is_curve_point(std::string_view key) {
    const Bytes32 y_le = y_of(key);
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), t = bn(),
       one = bn();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !t || !one)
        return false;
    // One && chain, so the first failing step stops the rest. p starts at zero, gets bit 255 and
    // loses 19, giving 2^255 - 19. For d, the inverse of 121666 times 121665 can far exceed p, so
    // subtracting it from p may go negative; BN_nnmod brings it back into 0..p-1.
    bool ok = BN_one(one.get()) && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
              // d = -121665 / 121666 mod p
              BN_set_word(t.get(), 121666) &&
              BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
              BN_mul_word(d.get(), 121665) && BN_sub(d.get(), p.get(), d.get()) &&
              BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) &&
              BN_lebin2bn(y_le.data(), 32, y.get()) != nullptr &&
              BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) && // y >= p is taken modulo p
              BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
              BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) &&
              BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
              BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
              // d is not a square, so v is never 0
              BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
              BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());
    if (!ok)
        return false;
    // Happens for y = 1 and y = p - 1. It needs its own branch because zero raised to the exponent
    // below stays 0 and would be taken for a non-residue.
    if (BN_is_zero(w.get()))
        return true; // x = 0, whatever the sign bit says
    // The exponent is (p - 1) / 2, exact since p is odd. The power is 1 for a quadratic residue
    // and p - 1 for any other nonzero w.
    ok = BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
         BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
    return ok && BN_is_one(t.get());
}

// y = 0 (order 4), 1 (order 1), the two y of the points of order 8, p - 1 (order 2), and the
// non-canonical p (= 0) and p + 1 (= 1); little-endian, the sign bit masked off.
constexpr std::array<Bytes32, 7> small_order_y = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Comparing y alone is enough, since a point and its negative share y and have the same order. The
// match is on raw bytes, not modulo p, which is why the table has to list p and p + 1 besides 0
// and 1.
bool is_small_order(std::string_view key) {
    return std::ranges::find(small_order_y, y_of(key)) != small_order_y.end();
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Bytes32 group_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S (little-endian) < L.
bool canonical_scalar(const unsigned char* s) {
    // The most significant byte is last, so the first difference found from the top decides. A top
    // byte of 0x0f is below 0x10 and accepted at once, 0x11 is refused, and 0x10 leaves the
    // decision to the lower bytes.
    for (int i = 31; i >= 0; --i) {
        if (s[i] < group_order[static_cast<std::size_t>(i)])
            return true;
        if (s[i] > group_order[static_cast<std::size_t>(i)])
            return false;
    }
    return false; // equal to L
}

bool openssl_verify(std::string_view key, std::string_view sig, std::string_view msg) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        &EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; the message is passed
    // whole in a single call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Compared with 1 because OpenSSL may report errors as negative values, which would convert to
    // true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

} // namespace

bool is_usable_ed25519_key(std::string_view key) {
    return key.size() == 32 && is_curve_point(key) && !is_small_order(key);
}

bool verify_ed25519(std::string_view key, std::string_view signature, std::string_view message) {
    if (!is_usable_ed25519_key(key) || signature.size() != 64)
        return false;
    // Points at the second half of the signature; the 64-byte check above guarantees the 32 bytes
    // that canonical_scalar reads.
    const auto* s = reinterpret_cast<const unsigned char*>(signature.data()) + 32;
    return canonical_scalar(s) && openssl_verify(key, signature, message);
}

} // namespace qv_auction_ingest::signing
