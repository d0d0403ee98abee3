/*
 * Wraps an OpenSSL Ed25519 key, either random or derived from a seed, and gives out its public
 * half and signatures as raw bytes or hex. The key is owned through impl_, so a move hands it over
 * and leaves the source with no key to read or sign with.
 */
#include "lantern_testing/ed25519.hpp"

#include "qv_auction_ingest/hex.hpp"

#include <openssl/evp.h>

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

} // namespace lantern_testing
