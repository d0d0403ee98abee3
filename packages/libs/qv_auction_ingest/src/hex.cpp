/*
 * Converts between bytes and hex text. Decoding takes each digit's value from the shared digit
 * rule and gives up at the first bad pair, so callers get no partial bytes; both encoders run
 * through the span overload.
 */
#include "qv_auction_ingest/hex.hpp"

#include "qv_core/hex_digit.hpp"

namespace qv_auction_ingest::hex {
namespace {
constexpr char digits[] = "0123456789abcdef";
} // namespace

std::expected<std::string, HexError> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(HexError{});
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = qv_core::hex_digit(text[i]);
        int lo = qv_core::hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(HexError{});
        // The result stays within 0 to 255: "aB" gives 10 * 16 + 11 = 171, the byte 0xab.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string encode_hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string encode_hex(std::string_view bytes) {
    return encode_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

} // namespace qv_auction_ingest::hex
