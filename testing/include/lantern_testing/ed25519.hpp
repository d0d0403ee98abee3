#pragma once
// An Ed25519 key pair made for one test, to sign release manifests and update archives the way the
// service's signer does.
#include <memory>
#include <string>
#include <string_view>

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

} // namespace lantern_testing
