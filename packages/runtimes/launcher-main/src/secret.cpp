/*
 * Zeroes a buffer through OPENSSL_cleanse, and does nothing for null or zero length.
 */
#include "secret.hpp"

#include <openssl/crypto.h>

namespace quorvane_launcher {

void wipe_bytes(void* p, std::size_t n) {
    if (p && n)
        OPENSSL_cleanse(p, n);
}

} // namespace quorvane_launcher
