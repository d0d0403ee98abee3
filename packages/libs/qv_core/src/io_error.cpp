/*
 * Makes I/O errors that pair an error code with readable text; from_errno goes through from_code,
 * while other carries a default code.
 */
#include "qv_core/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qv_core {

IoError IoError::from_errno(int err, std::string_view context) {
    return from_code(std::error_code(err, std::system_category()), context);
}

IoError IoError::from_code(std::error_code ec, std::string_view context) {
    std::string base = fmt::format("{} (os error {})", ec.message(), ec.value());
    // An empty context adds no ": " prefix.
    if (context.empty()) return IoError{ec, std::move(base)};
    return IoError{ec, fmt::format("{}: {}", context, base)};
}

IoError IoError::other(std::string message) { return IoError{{}, std::move(message)}; }

} // namespace qv_core
