#pragma once
// Small cryptographic helpers of the sign-in: the secure random source and URL-safe base64.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_launcher::crypto {

// `n` bytes from the operating system's secure random source, or none when it fails.
std::optional<std::string> random_bytes(std::size_t n);

// URL-safe base64 without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Strict decoding: the URL-safe alphabet only, no padding, no white space; none otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: the standard alphabet, padding to a multiple of four characters, no white
// space, zero left-over bits; none otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// Raw digests.
std::string sha256(std::string_view bytes);
std::string sha512(std::string_view bytes);
std::string blake2b512(std::string_view bytes);

} // namespace quorvane_launcher::crypto
