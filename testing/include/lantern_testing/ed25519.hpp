#pragma once
// An Ed25519 key pair made for one test, to sign release manifests and update archives the way the
// service's signer does; and the inputs that every Ed25519 check of the launcher must refuse
// although OpenSSL's verify alone takes them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lantern_testing {

class Ed25519Key {
public:
    Ed25519Key(); // a fresh random key pair
    // The key pair of a 32-byte private seed (a fixed key for a demo that must keep its signer).
    static Ed25519Key from_seed(std::string_view seed);
    ~Ed25519Key();
    Ed25519Key(Ed25519Key&&) noexcept;
    Ed25519Key& operator=(Ed25519Key&&) noexcept;

    std::string public_raw() const;                       // 32 bytes
    std::string public_hex() const;                       // 64 lower-case hex digits
    std::string sign(std::string_view message) const;     // 64 raw bytes
    std::string sign_hex(std::string_view message) const; // 128 lower-case hex digits

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The fourteen encodings of the eight points of small order: y = 0, 1, p - 1 and the two y of the
// points of order 8, and the non-canonical y = p and p + 1, each with either sign bit of x.
// OpenSSL takes every one of them as a public key.
const std::vector<std::string>& small_order_keys();

// A signature of `message` under the small-order `key` that OpenSSL's verify accepts although no
// private key exists: S = 0 and R = -[k]A, itself a point of small order. As k depends on R, only
// some messages have one (about two in three, every one for the neutral point); none for others.
std::optional<std::string> forge_under_small_order_key(std::string_view key,
                                                       std::string_view message);

struct Forgery {
    int attempt; // the i of message_of(i)
    std::string message;
    std::string signature;
};
// The first of message_of(0), message_of(1), … that has such a signature, with it.
Forgery forge_under_small_order_key(std::string_view key,
                                    const std::function<std::string(int)>& message_of);

// Whether OpenSSL's verify alone accepts the signature (the check the launcher adds to).
bool openssl_accepts(std::string_view key, std::string_view signature, std::string_view message);

// The 64-byte `signature` with the group order L added to its S: the equation still holds, so a
// verifier that reduces S modulo L (or checks only the equation) takes it.
std::string with_scalar_plus_order(std::string_view signature);

} // namespace lantern_testing
