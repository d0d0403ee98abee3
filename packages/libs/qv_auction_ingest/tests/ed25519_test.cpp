/*
 * Checks key acceptance and signature verification against precomputed curve facts, small-order
 * keys with signatures made for them, and a table of altered inputs. The small-order test also
 * asks OpenSSL directly, so it shows that a refusal comes from the library's own gate.
 */
#include "qv_auction_ingest/hex.hpp"
#include "qv_auction_ingest/signing.hpp"

#include "lantern_testing/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qv_auction_ingest;
using lantern_testing::Ed25519Key;

// None of these y values is of small order, so the expected result depends on curve membership
// alone. In the p + 3 case, f0, sixty f digits and 7f read little-endian as 2^255 - 16, which is p
// + 3.
TEST(Ed25519Key, CurvePointDecompressionMatchesReference) {
    // Whether y = n (x sign bit clear) is on the curve, computed offline with exact arithmetic.
    struct Case {
        unsigned char y;
        bool point;
    } cases[] = {{2, false}, {3, true}, {4, true},   {5, true},  {7, false},
                 {8, false}, {9, true}, {11, false}, {14, true}, {17, false}};
    for (auto c : cases) {
        std::string bytes(32, '\0');
        bytes[0] = static_cast<char>(c.y);
        EXPECT_EQ(signing::is_usable_ed25519_key(bytes), c.point) << int(c.y);
        bytes[31] = static_cast<char>(0x80); // the sign bit does not change existence
        EXPECT_EQ(signing::is_usable_ed25519_key(bytes), c.point) << int(c.y);
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(signing::is_usable_ed25519_key(Ed25519Key().public_raw()));
    // y = p + 3 is taken modulo p: the point of y = 3.
    EXPECT_TRUE(signing::is_usable_ed25519_key(
        hex::decode_hex("f0" + std::string(60, 'f') + "7f").value()));
    // 32 is left out on purpose: these lengths must fail before the bytes are interpreted.
    for (std::size_t size : {0, 31, 33, 64})
        EXPECT_FALSE(signing::is_usable_ed25519_key(std::string(size, '\x03'))) << size;
}

TEST(Ed25519Key, KeysOfSmallOrderAreRefusedWhereOpenSslTakesAForgery) {
    const auto& keys = lantern_testing::small_order_keys();
    // Seven y encodings times two sign bits. The assertion also keeps an empty list from passing
    // the loop unnoticed.
    ASSERT_EQ(keys.size(), 14u);
    for (const std::string& key : keys) {
        const auto forged = lantern_testing::forge_under_small_order_key(
            key, [](int i) { return "any message " + std::to_string(i); });
        // Establishes that the signature satisfies OpenSSL; without this, the refusals below could
        // be due to a merely broken signature.
        EXPECT_TRUE(lantern_testing::openssl_accepts(key, forged.signature, forged.message));
        EXPECT_FALSE(signing::is_usable_ed25519_key(key)) << hex::encode_hex(key);
        EXPECT_FALSE(signing::verify_ed25519(key, forged.signature, forged.message))
            << hex::encode_hex(key);
    }
    // Under the neutral point every message has one.
    const std::string neutral = std::string("\x01") + std::string(31, '\0');
    for (const char* message : {"", "a", "release"})
        EXPECT_TRUE(lantern_testing::forge_under_small_order_key(neutral, message)) << message;
}

TEST(Ed25519Signature, KeySignatureAndScalarTable) {
    Ed25519Key key;
    const std::string message = "signed bytes";
    const std::string good = key.sign(message);
    const std::string pub = key.public_raw();
    // Adding the order to an S of zero gives exactly L, the boundary where canonical_scalar runs
    // through all bytes without finding a difference.
    const std::string s_is_l =
        lantern_testing::with_scalar_plus_order(good.substr(0, 32) + std::string(32, '\0'));
    // Each failing row changes one thing from the first, verifying row. S + L still satisfies the
    // curve equation, because L times the base point is the neutral point, so only a range check
    // can refuse it.
    struct Case {
        std::string name, key, signature, message;
        bool verifies;
    } cases[] = {
        {"its own signature", pub, good, message, true},
        {"another message", pub, good, message + ".", false},
        {"another key", Ed25519Key().public_raw(), good, message, false},
        {"S + L", pub, lantern_testing::with_scalar_plus_order(good), message, false},
        {"S = L", pub, s_is_l, message, false},
        {"a short key", pub.substr(0, 31), good, message, false},
        {"a long key", pub + '\0', good, message, false},
        {"a short signature", pub, good.substr(0, 63), message, false},
        {"a long signature", pub, good + '\0', message, false},
        {"no key", "", good, message, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signing::verify_ed25519(c.key, c.signature, c.message), c.verifies) << c.name;
}
