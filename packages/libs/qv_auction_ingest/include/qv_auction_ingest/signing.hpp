#pragma once
// Digests and signatures: the one SHA-256 text form, and the one Ed25519 check that every Ed25519
// signature the launcher accepts goes through (release manifests, ID tokens, launcher updates).
#include <memory>
#include <string>
#include <string_view>

namespace qv_auction_ingest::signing {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The same digest of bytes that come piece by piece (a download as it arrives): `hex` after the
// last piece equals sha256_hex of all the pieces joined.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void add(std::string_view piece);
    // Ends the digest; nothing may be added afterwards.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether 32 bytes are an Ed25519 public key that a signature can be checked against: they encode
// a point of the curve (y taken modulo p, x = 0 with the sign bit set accepted) that is not one of
// the eight points of small order (in any of their encodings). OpenSSL takes any 32 bytes as a
// key, and under a key of small order signatures verify without any private key (the all-zero
// placeholder key is one of them).
bool is_usable_ed25519_key(std::string_view key);

// Whether `signature` (64 bytes: R, then S little-endian) is `key`'s Ed25519 signature of
// `message`: the key usable as above, S below the group order L (a larger S is a malleated copy
// of a valid signature), and then OpenSSL's check of the equation.
bool verify_ed25519(std::string_view key, std::string_view signature, std::string_view message);

} // namespace qv_auction_ingest::signing
