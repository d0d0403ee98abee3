/*
 * Covers the hex conversion in both directions and SHA-256 in its one-call and incremental forms.
 * Expected digests are literals, and both forms are compared with the same literal, so an error
 * they share would still show.
 */
#include "qv_auction_ingest/hex.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qv_auction_ingest;

TEST(DecodeHex, AcceptsEitherCaseAndEmpty) {
    struct Case {
        std::string_view text;
        std::string bytes;
    };
    // The explicit length in the "00ff" row keeps the leading zero byte, which would otherwise end
    // the literal. The last row mixes cases: 22 digits give 11 bytes.
    const Case cases[] = {
        {"", ""},
        {"AbCd", "\xab\xcd"},
        {"00ff", std::string("\x00\xff", 2)},
        {"0123456789abcdefABCDEF", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"},
    };
    for (const auto& c : cases) {
        auto got = hex::decode_hex(c.text);
        // Stops the test here on a refusal, since dereferencing an expected that holds an error is
        // undefined.
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.bytes) << c.text;
    }
}

TEST(DecodeHex, RefusesOddLengthAndForeignBytes) {
    // Several entries have even length, so only their characters can refuse them: a sign, a space,
    // the x of a 0x prefix, the two bytes of a non-ASCII letter. The last is two NUL bytes, which
    // must not pass as empty text.
    const std::string_view bads[] = {"abc", "a",  "0g",         " 0",    "0x00",
                                     "+1",  "-1", "ab\xc3\xa9", "12 34", std::string_view("\0\0", 2)};
    for (std::string_view bad : bads) {
        EXPECT_FALSE(hex::decode_hex(bad).has_value()) << bad;
    }
}

TEST(EncodeHex, LowerCaseAndRoundTrip) {
    EXPECT_EQ(hex::encode_hex(std::string_view("\x00\xff", 2)), "00ff");
    // Holds every byte value once, so the round trip covers each digit in both positions and bytes
    // above 0x7f, where char may be negative.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::string bytes : {std::string(), std::string("x"), all}) {
        auto text = hex::encode_hex(bytes);
        EXPECT_EQ(text.size(), bytes.size() * 2);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(hex::decode_hex(text).value(), bytes);
    }
}

TEST(Sha256Hex, KnownVectorsAcrossPaddingBoundaries) {
    struct Case {
        std::string input;
        std::string_view digest;
    };
    // Padding adds one byte and an 8-byte length. 55 bytes therefore just fill a 64-byte block (55
    // + 1 + 8), while 56 need a second one; 63, 64 and 65 surround the block size itself.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signing::sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
        // The same bytes in pieces that straddle the 64-byte blocks, an empty piece among them.
        for (std::size_t piece : {1, 7, 63}) {
            // A fresh object per piece size, because hex() ends the digest.
            signing::Sha256 digest;
            digest.add({});
            // substr shortens the last piece: 65 bytes by 63 arrive as 63 and 2, the second
            // crossing the block edge. For empty input the loop adds nothing.
            for (std::size_t at = 0; at < c.input.size(); at += piece)
                digest.add(std::string_view(c.input).substr(at, piece));
            EXPECT_EQ(digest.hex(), c.digest) << c.input.size() << " bytes by " << piece;
        }
    }
}
