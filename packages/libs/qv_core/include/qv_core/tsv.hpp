#pragma once
// Character classes shared by the text readers.

namespace qv_core::tsv {

// Tab to carriage return, and the space. No other Unicode space counts.
constexpr bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

} // namespace qv_core::tsv
