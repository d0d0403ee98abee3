/*
 * Makes and reads Ed25519 signing keys through OpenSSL and turns an archive into a signed JSON
 * feed record. SecretKey::generate and SecretKey::read both end in from_seed, which derives the
 * public key from the seed, so the parts of a key belong together. signed_record drives the
 * signing: it builds the trusted comment, has SecretKey::sign cover the archive and that comment,
 * then passes the signature text to feed_record. Failures travel up as the error string of
 * std::expected.
 */
#include "update_sign.hpp"

#include "crypto.hpp"
#include "qv_core/json.hpp"
#include "secret.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>

namespace lantern_tools::update_sign {

namespace crypto = quorvane_launcher::crypto;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The raw Ed25519 private key is the 32-byte seed; OpenSSL returns null for another length, which
// becomes the error here.
std::expected<Pkey, std::string> private_key(std::string_view seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
    if (!key)
        return std::unexpected(std::string("the key's seed is not an Ed25519 key"));
    return key;
}

std::expected<std::string, std::string> public_of(std::string_view seed) {
    auto key = private_key(seed);
    if (!key)
        return std::unexpected(key.error());
    std::string out(32, '\0');
    // len goes in as the buffer's size and comes back as the number of bytes written, so it is
    // checked again after the call.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(out.data()),
                                    &len) != 1 ||
        len != 32)
        return std::unexpected(std::string("could not derive the public key"));
    return out;
}

// Ed25519 does its own hashing, so the digest type is null and the whole message goes through one
// EVP_DigestSign call instead of incremental updates. The same seed and message give the same 64
// bytes each time.
std::expected<std::string, std::string> ed25519(std::string_view seed, std::string_view message) {
    auto key = private_key(seed);
    if (!key)
        return std::unexpected(key.error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       bytes(message), message.size()) != 1 ||
        len != 64)
        return std::unexpected(std::string("could not sign with Ed25519"));
    return sig;
}

std::string key_id_hex(std::string_view id) {
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from turning negative: 0xF3 prints as "F3", and
    // 0x0A keeps its leading zero as "0A".
    for (unsigned char c : id)
        out += fmt::format("{:02X}", c);
    return out;
}

} // namespace

// Wipes by capacity, so the whole buffer is covered and not just the current length.
SecretKey::~SecretKey() {
    quorvane_launcher::wipe_bytes(seed_.data(), seed_.capacity());
}

std::expected<SecretKey, std::string> SecretKey::generate() {
    auto id = crypto::random_bytes(8);
    auto seed = crypto::random_bytes(32);
    if (!id || !seed)
        return std::unexpected(std::string("the secure random source failed"));
    auto k = from_seed(*id, *seed);
    // from_seed has copied the seed by now, so this buffer is cleared whether or not it succeeded.
    quorvane_launcher::wipe_bytes(seed->data(), seed->capacity());
    return k;
}

std::expected<SecretKey, std::string> SecretKey::read(std::string_view text) {
    const std::string bad = "not an update signing key file";
    // Drops the one newline that file_text puts at the end, so that only the Base64 follows the
    // first line break.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos ||
        !text.substr(0, line_end).starts_with("untrusted comment: "))
        return std::unexpected(bad);
    auto raw = crypto::base64_decode(text.substr(line_end + 1));
    // The 74 bytes are the mark at 0, the key id at 2, the seed at 10 and the public key at 42.
    if (!raw || raw->size() != 2 + 8 + 32 + 32 || raw->substr(0, 2) != "Ed")
        return std::unexpected(bad);
    auto k = from_seed(std::string_view(*raw).substr(2, 8), std::string_view(*raw).substr(10, 32));
    // The stored public key is only compared, never adopted. A failed from_seed also leaves same
    // false. The comparison has to come before the wipe, because it reads from raw.
    const bool same = k && k->public_ == std::string_view(*raw).substr(42, 32);
    quorvane_launcher::wipe_bytes(raw->data(), raw->capacity());
    if (!same)
        return std::unexpected(std::string("the key file's public key is not its secret key's"));
    return k;
}

std::expected<SecretKey, std::string> SecretKey::from_seed(std::string_view key_id,
                                                         std::string_view seed) {
    if (key_id.size() != 8 || seed.size() != 32)
        return std::unexpected(std::string("an update key has an 8-byte id and a 32-byte seed"));
    auto pub = public_of(seed);
    if (!pub)
        return std::unexpected(pub.error());
    SecretKey k;
    k.key_id_ = key_id;
    k.seed_ = seed;
    k.public_ = std::move(*pub);
    // SecretKey declares copying but no move, so the result gets a copy and the local's seed is
    // wiped on leaving.
    return k;
}

// The text contains the seed itself, so it must be kept as secret as the key. SecretKey::read is
// its inverse.
std::string SecretKey::file_text() const {
    return fmt::format("untrusted comment: update signing key {}\n{}\n", key_id_hex(key_id_),
                       crypto::base64_encode("Ed" + key_id_ + seed_ + public_));
}

// Base64 is applied twice: 42 key bytes become 56 characters, the two lines total 56 + 57 = 113
// bytes, and those encode to 152 characters.
std::string SecretKey::public_config() const {
    return crypto::base64_encode(fmt::format("untrusted comment: minisign public key {}\n{}\n",
                                             key_id_hex(key_id_),
                                             crypto::base64_encode("Ed" + key_id_ + public_)));
}

std::expected<std::string, std::string> SecretKey::sign(std::string_view data,
                                                        std::string_view comment) const {
    // The signature text is split by lines, so a line break in the comment would shift the fields
    // after it.
    if (comment.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected(std::string("the trusted comment must be one line"));
    auto signature = ed25519(seed_, crypto::blake2b512(data));
    if (!signature)
        return std::unexpected(signature.error());
    // The second signature covers the 64 raw signature bytes and the comment without its "trusted
    // comment: " prefix, so neither can be swapped without the key.
    auto global = ed25519(seed_, *signature + std::string(comment));
    if (!global)
        return std::unexpected(global.error());
    // "ED" marks a signature over the BLAKE2b digest, whereas the key texts carry "Ed".
    return crypto::base64_encode(fmt::format(
        "untrusted comment: signature from update signing key {}\n{}\ntrusted comment: {}\n{}\n",
        key_id_hex(key_id_), crypto::base64_encode("ED" + key_id_ + *signature), comment,
        crypto::base64_encode(*global)));
}

std::string trusted_comment(std::int64_t timestamp, std::string_view file,
                            std::string_view version) {
    return fmt::format("timestamp:{}\tfile:{}\tversion:{}", timestamp, file, version);
}

std::string feed_record(std::string_view version, const std::optional<std::string>& notes,
                        std::string_view pub_date, std::string_view platform, std::string_view url,
                        std::string_view signature) {
    namespace json = qv_core::json;
    std::string out = fmt::format(R"({{"version":{})", json::quote(version));
    // Absent notes leave the member out; an empty string is still written as a value.
    if (notes)
        out += fmt::format(R"(,"notes":{})", json::quote(*notes));
    // Doubled braces are literal ones in fmt: the six at the end close the platform, "platforms"
    // and the record.
    out += fmt::format(R"(,"pub_date":{},"platforms":{{{}:{{"url":{},"signature":{}}}}}}})",
                       json::quote(pub_date), json::quote(platform), json::quote(url),
                       json::quote(signature));
    return out;
}

std::expected<std::string, std::string> signed_record(const SecretKey& key, std::string_view archive,
                                                      std::string_view file,
                                                      std::string_view version,
                                                      const std::optional<std::string>& notes,
                                                      std::string_view platform,
                                                      std::string_view url, std::int64_t timestamp) {
    // The timestamp and version given here also go into the record, so the signed comment and the
    // feed agree. A timestamp of 86400 is signed as "timestamp:86400" and published in UTC as
    // "1970-01-02T00:00:00Z".
    auto signature = key.sign(archive, trusted_comment(timestamp, file, version));
    if (!signature)
        return std::unexpected(signature.error());
    return feed_record(
        version, notes,
        fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(timestamp))),
        platform, url, *signature);
}

} // namespace lantern_tools::update_sign
