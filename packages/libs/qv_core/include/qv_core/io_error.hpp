#pragma once
// The I/O error of the system: an operating-system error code (or none, for errors of kind
// Other) and its display text, which names the file or step where one is known.
#include <string>
#include <string_view>
#include <system_error>

namespace qv_core {

struct IoError {
    std::error_code code; // empty for errors of kind Other
    std::string message;  // display text

    const std::string& text() const { return message; }
    bool is_other() const { return !code; }

    // "{context}: {strerror} (os error {n})", or without the context when it is empty.
    static IoError from_errno(int err, std::string_view context = {});
    static IoError from_code(std::error_code ec, std::string_view context = {});
    // An error of kind Other with its own text.
    static IoError other(std::string message);
};

} // namespace qv_core
