#pragma once
// Signing launcher updates in the self-updater's formats: the secret key file, the public key as
// the build setting LANTERN_UPDATER_PUBKEY takes it, the signature of an archive and the feed
// record that offers it. Used by lantern-sign-update and by the tests' update feed.
//
// Key file: two lines, "untrusted comment: …" and the base64 of "Ed", the 8-byte key id, the
// 32-byte Ed25519 seed and the 32-byte public key.
// Signature: base64 of four lines: a comment, the base64 of "ED" + key id + the Ed25519
// signature of the archive's BLAKE2b-512 digest, "trusted comment: {comment}", and the base64 of
// the signature over that signature followed by the comment.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lantern_tools::update_sign {

class SecretKey {
public:
    // A fresh key and key id from the secure random source.
    static std::expected<SecretKey, std::string> generate();
    // From the key file's text; its public key must be the seed's.
    static std::expected<SecretKey, std::string> read(std::string_view text);
    // The key of an 8-byte key id and a 32-byte Ed25519 seed (a fixed key, e.g. a demo's).
    static std::expected<SecretKey, std::string> from_seed(std::string_view key_id,
                                                           std::string_view seed);

    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey(); // the seed is wiped

    std::string file_text() const;
    // The build setting's form: base64 (152 characters) of the two-line public-key text.
    std::string public_config() const;
    // Base64 of the four-line signature text over `data` with this trusted comment.
    std::expected<std::string, std::string> sign(std::string_view data,
                                                 std::string_view trusted_comment) const;

private:
    SecretKey() = default;
    std::string key_id_; // 8 bytes
    std::string seed_;   // 32 bytes
    std::string public_; // 32 bytes
};

// "timestamp:{seconds}\tfile:{file}\tversion:{version}": the updater checks the version field.
std::string trusted_comment(std::int64_t timestamp, std::string_view file,
                            std::string_view version);

// The feed's release record: {"version","notes" (when given),"pub_date","platforms":{platform:
// {"url","signature"}}}, compact.
std::string feed_record(std::string_view version, const std::optional<std::string>& notes,
                        std::string_view pub_date, std::string_view platform, std::string_view url,
                        std::string_view signature);

// What `lantern-sign-update sign` writes for `archive` (the bytes of the file named `file`),
// signed at `timestamp` (seconds since the epoch, also the record's "pub_date"): the feed record
// with the archive's signature.
std::expected<std::string, std::string> signed_record(const SecretKey& key, std::string_view archive,
                                                      std::string_view file,
                                                      std::string_view version,
                                                      const std::optional<std::string>& notes,
                                                      std::string_view platform,
                                                      std::string_view url, std::int64_t timestamp);

} // namespace lantern_tools::update_sign
