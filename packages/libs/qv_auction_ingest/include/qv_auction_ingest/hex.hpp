#pragma once
// Strict hex text <-> bytes. The one definition of the digest text form used in file names,
// JSON members and service paths.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qv_auction_ingest::hex {

// The decoding error carries no message or position: callers supply their own wording.
struct HexError {
    friend bool operator==(HexError, HexError) = default;
};

// Two characters per byte, high half first; 0-9, a-f and A-F only; even length. Empty text
// gives no bytes.
std::expected<std::string, HexError> decode_hex(std::string_view text);

// Lower-case hex, two digits per byte.
std::string encode_hex(std::span<const unsigned char> bytes);
std::string encode_hex(std::string_view bytes);

} // namespace qv_auction_ingest::hex
