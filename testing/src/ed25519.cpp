#include "lantern_testing/ed25519.hpp"

#include "qv_auction_ingest/hex.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace lantern_testing {

struct Ed25519Key::Impl {
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_free accepts null, so this also holds when key generation failed and the
    // constructor threw.
    ~Impl() { EVP_PKEY_free(key); }
};

Ed25519Key::Ed25519Key() : impl_(std::make_unique<Impl>()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("could not make an Ed25519 key");
    }
    EVP_PKEY_CTX_free(ctx);
}

// The 32 bytes are the private key itself, so the same seed gives the same public key and, as
// Ed25519 is deterministic, the same signatures.
Ed25519Key Ed25519Key::from_seed(std::string_view seed) {
    if (seed.size() != 32)
        throw std::runtime_error("an Ed25519 seed has 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
        seed.size());
    if (!key)
        throw std::runtime_error("could not make an Ed25519 key from its seed");
    Ed25519Key out;
    // The default constructor has already generated a random key; it is freed here or it would
    // leak when the pointer is replaced.
    EVP_PKEY_free(out.impl_->key);
    out.impl_->key = key;
    return out;
}

// These are defaulted here, where Impl is a complete type, because destroying the pointer needs
// its destructor.
Ed25519Key::~Ed25519Key() = default;
Ed25519Key::Ed25519Key(Ed25519Key&&) noexcept = default;
Ed25519Key& Ed25519Key::operator=(Ed25519Key&&) noexcept = default;

std::string Ed25519Key::public_raw() const {
    std::string out(32, '\0');
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(out.data()),
                                    &len) != 1 ||
        len != 32) {
        throw std::runtime_error("could not read the Ed25519 public key");
    }
    return out;
}

std::string Ed25519Key::public_hex() const {
    return qv_auction_ingest::hex::encode_hex(public_raw());
}

std::string Ed25519Key::sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // Ed25519 hashes internally, so no digest is named and the message goes in as one piece.
    // Testing ctx first keeps a failed allocation out of the later calls.
    bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64)
        throw std::runtime_error("could not sign with Ed25519");
    return sig;
}

std::string Ed25519Key::sign_hex(std::string_view message) const {
    return qv_auction_ingest::hex::encode_hex(sign(message));
}

namespace {

std::string bytes_of_hex(std::string_view hex) {
    return qv_auction_ingest::hex::decode_hex(hex).value();
}

// y of the points of small order, little-endian, as their canonical encodings (x sign bit clear).
const std::string y_neutral = bytes_of_hex("01" + std::string(62, '0'));
const std::string y_zero(32, '\0'); // order 4
const std::string y_minus_one =     // order 2
    bytes_of_hex("ec" + std::string(60, 'f') + "7f");
const std::string y_order8_a =
    bytes_of_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const std::string y_order8_b =
    bytes_of_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
const std::string y_p = bytes_of_hex("ed" + std::string(60, 'f') + "7f");
const std::string y_p_plus_one = bytes_of_hex("ee" + std::string(60, 'f') + "7f");

std::string with_sign_bit(std::string y) {
    y[31] = static_cast<char>(static_cast<unsigned char>(y[31]) | 0x80);
    return y;
}

// The eight points of small order as OpenSSL writes them: R of a forgery is one of these.
const std::vector<std::string>& small_order_points() {
    static const std::vector<std::string> points = {y_neutral,  y_minus_one,
                                                    y_zero,     with_sign_bit(y_zero),
                                                    y_order8_a, with_sign_bit(y_order8_a),
                                                    y_order8_b, with_sign_bit(y_order8_b)};
    return points;
}

} // namespace

const std::vector<std::string>& small_order_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const std::string& y :
             {y_zero, y_neutral, y_order8_a, y_order8_b, y_minus_one, y_p, y_p_plus_one}) {
            out.push_back(y);
            out.push_back(with_sign_bit(y));
        }
        return out;
    }();
    return keys;
}

bool openssl_accepts(std::string_view key, std::string_view signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return pkey && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::optional<std::string> forge_under_small_order_key(std::string_view key,
                                                       std::string_view message) {
    for (const std::string& r : small_order_points()) {
        std::string sig = r + std::string(32, '\0');
        if (openssl_accepts(key, sig, message))
            return sig;
    }
    return std::nullopt;
}

Forgery forge_under_small_order_key(std::string_view key,
                                    const std::function<std::string(int)>& message_of) {
    // Each message has a forgery with a chance of at least about a half.
    for (int i = 0; i < 200; ++i) {
        std::string message = message_of(i);
        if (auto sig = forge_under_small_order_key(key, message))
            return {i, std::move(message), std::move(*sig)};
    }
    throw std::runtime_error("OpenSSL accepted no forgery under this key");
}

std::string with_scalar_plus_order(std::string_view signature) {
    if (signature.size() != 64)
        throw std::runtime_error("an Ed25519 signature has 64 bytes");
    // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
    static constexpr std::array<unsigned char, 32> order = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
        0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string out(signature);
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned sum = static_cast<unsigned char>(out[32 + i]) + order[i] + carry;
        out[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return out; // S < L, so S + L < 2^253: no carry out of the last byte
}

} // namespace lantern_testing
