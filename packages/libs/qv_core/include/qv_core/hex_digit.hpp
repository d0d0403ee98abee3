#pragma once
// The one hex-digit rule of the system.

namespace qv_core {

// The value of one hex digit (0-9, a-f, A-F in any mix), or -1 for any other byte.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace qv_core
