// libFuzzer target for the update feed's texts: the release record (JSON), the public-key text and
// the signature text. The first byte picks which one the rest is. A signature text that verifies
// must be the one the key's holder made: nothing else may pass.
#include "crypto.hpp"
#include "lantern_testing/fuzz_require.hpp"
#include "qv_core/json.hpp"
#include "updater.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

using lantern_testing::require;
using namespace quorvane_launcher;
using namespace quorvane_launcher::updater;

namespace {

// A fixed key, so that committed seeds can hold texts that verify.
struct Signer {
    // Declared with its deleter and a null pointer, so the constructor can fill it with reset.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    // Eight bytes, the same key id length that public_key requires of a parsed key.
    std::string id = "LANTERN1";
    std::string pub;

    // Derives the same key pair in each process. The largest seed byte is 31 * 7 + 1 = 218, so
    // none wraps.
    Signer() {
        unsigned char seed[32];
        for (int i = 0; i < 32; ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
        require(key != nullptr);
        unsigned char raw[32];
        std::size_t len = sizeof raw;
        require(EVP_PKEY_get_raw_public_key(key.get(), raw, &len) == 1 && len == 32);
        pub.assign(reinterpret_cast<char*>(raw), len);
    }
    // Ed25519 signing is deterministic: the same message gives the same 64 bytes, which is what
    // lets signature() compare by equality.
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        // The digest argument is null because Ed25519 hashes internally and takes the message in
        // one call.
        require(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
        require(EVP_DigestSign(ctx.get(), sig, &len,
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1);
        return std::string(reinterpret_cast<char*>(sig), len);
    }
};

constexpr std::string_view archive = "the archive's bytes";

// Splits on newlines and drops one carriage return per line. A single final newline is removed
// first, so "a\nb\n" gives two lines, not three.
std::vector<std::string_view> lines_of(std::string_view text) {
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t nl = text.find('\n', start);
        // On the last line nl is npos; the huge count that results is clamped by substr to the end
        // of the text.
        std::string_view l = text.substr(start, nl - start);
        if (l.ends_with('\r'))
            l.remove_suffix(1);
        out.push_back(l);
        if (nl == std::string_view::npos)
            return out;
        start = nl + 1;
    }
}

void record(std::string_view text) {
    auto r = qv_core::json::read_text<FeedRelease>(text);
    // A version accepted inside a record must survive being printed and parsed again.
    if (r) {
        auto again = Version::parse(r->version.text());
        require(again && *again == r->version && again->text() == r->version.text());
        for (const auto& [name, p] : r->platforms)
            (void)normalise_url(p.url);
    }
    // The same bytes are also tried as a bare version. Whatever parses must print back unchanged,
    // so a spelling that text() would alter has to be rejected.
    if (auto v = Version::parse(text)) {
        require(v->text() == text);
        require((*v <=> *v) == std::strong_ordering::equal);
    }
}

void public_key(std::string_view text) {
    // The raw input is encoded here, so mutations reach the key's own layout instead of mostly
    // failing as bad base64.
    if (auto k = PublicKey::from_config(crypto::base64_encode(text))) {
        require(k->key_id.size() == 8 && k->key.size() == 32);
    }
}

void signature(const Signer& s, std::string_view text, bool with_version) {
    const PublicKey key{s.id, s.pub};
    const auto version = with_version ? std::optional<std::string_view>("1.4.0") : std::nullopt;
    if (!verify_signature(key, archive, crypto::base64_encode(text), version))
        return;
    // It verified: both signatures are exactly the signer's own.
    const auto lines = lines_of(text);
    require(lines.size() == 4);
    const std::string sig = s.sign(crypto::blake2b512(archive));
    // The decoded line is 2 + 8 + 64 = 74 bytes: tag, key id and a signature over the archive's
    // BLAKE2b-512 hash, not over the archive itself.
    require(crypto::base64_decode(lines[1]) == "ED" + s.id + sig);
    const std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
    // The second signature covers the first one followed by the comment, which ties the comment to
    // this archive.
    require(crypto::base64_decode(lines[3]) == s.sign(sig + std::string(comment)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Remainders 2 and 3 both test signatures, without and with a version. A first byte of 71
    // gives 3, so version 1.4.0 is passed.
    switch (data[0] % 4) {
    case 0:
        record(text);
        break;
    case 1:
        public_key(text);
        break;
    default:
        signature(signer, text, data[0] % 4 == 3);
        break;
    }
    return 0;
}
