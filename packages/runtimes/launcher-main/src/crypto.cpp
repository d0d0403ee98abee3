/*
 * Wraps OpenSSL's random source and digests, and converts bytes to and from base64. The URL-safe
 * pair does the bit work; the standard pair calls it, swapping the two characters that differ and
 * handling the padding. Failure is an empty optional from the random source and the decoders, but
 * an empty string from the digests.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorvane_launcher::crypto {

namespace {
// A character's index is its 6-bit value. value_of spells out the same order as ranges, so the two
// must change together.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1)
        return {};
    // The length is passed because a raw digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(out), len);
}
} // namespace

std::optional<std::string> random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return std::nullopt;
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the bits
    // of its neighbours.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second padded with four zero bits: 0xFF gives 63 and 48,
    // so "_w".
    if (rest == 1) {
        unsigned v = at(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A single left-over character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c);
        if (v < 0)
            return std::nullopt;
        // Bytes already written stay in `acc` and shift out at the top; only the low `bits` bits
        // are pending. For "_w", `acc` reaches 4080 with 12 bits, which yields 255 and leaves four
        // zero bits.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Left-over bits must be zero (a canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out = base64url_encode(bytes);
    for (char& c : out)
        c = c == '-' ? '+' : (c == '_' ? '/' : c);
    while (out.size() % 4)
        out.push_back('=');
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4)
        return std::nullopt;
    std::size_t pad = 0;
    // Stops at two, so a third '=' stays in the body and is rejected by value_of.
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    std::string body(text.substr(0, text.size() - pad));
    for (char& c : body) {
        if (c == '-' || c == '_')
            return std::nullopt; // the URL-safe alphabet is not this one
        c = c == '+' ? '-' : (c == '/' ? '_' : c);
    }
    return base64url_decode(body);
}

std::string sha256(std::string_view bytes) {
    return digest(EVP_sha256(), bytes);
}
std::string sha512(std::string_view bytes) {
    return digest(EVP_sha512(), bytes);
}
std::string blake2b512(std::string_view bytes) {
    return digest(EVP_blake2b512(), bytes);
}

} // namespace quorvane_launcher::crypto
