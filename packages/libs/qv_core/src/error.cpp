/*
 * Builds a data error whose message starts with source, line and column and whose location keeps
 * them separately.
 */
#include "qv_core/error.hpp"

#include <fmt/format.h>

namespace qv_core {

TallowError TallowError::data(std::string_view source, std::size_t line, std::size_t column,
                              std::string_view msg) {
    TallowError e(fmt::format("{}:{}:{}: {}", source, line, column, msg));
    e.location = TallowLocation{std::string(source), line, column};
    return e;
}

} // namespace qv_core
