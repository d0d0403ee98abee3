/*
 * Hashes the whole input in one OpenSSL call, then passes the 32 raw digest bytes to the shared
 * hex encoder.
 */
#include "qv_auction_ingest/signing.hpp"

#include "qv_auction_ingest/hex.hpp"

#include <openssl/sha.h>

namespace qv_auction_ingest::signing {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex::encode_hex(std::span<const unsigned char>(digest, sizeof digest));
}

} // namespace qv_auction_ingest::signing
