#pragma once
// The data error of the library: a complete message, where it happened when that is known, and
// a one-byte kind. Readers build the located form; the message then already holds the location.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv_core {

struct TallowLocation {
    std::string source;
    std::size_t line = 0;   // from 1
    std::size_t column = 0; // from 1, in bytes
};

struct TallowError {
    // The only kind made so far: bad data.
    static constexpr std::uint8_t kData = 0;

    std::string message; // complete, location included when there is one
    std::optional<TallowLocation> location;
    std::uint8_t kind = kData;

    TallowError() = default;
    // An unlocated error holding the bare text.
    explicit TallowError(std::string msg) : message(std::move(msg)) {}

    // "{source}:{line}:{column}: {msg}".
    static TallowError data(std::string_view source, std::size_t line, std::size_t column,
                            std::string_view msg);

    const std::string& text() const { return message; }
};

} // namespace qv_core
