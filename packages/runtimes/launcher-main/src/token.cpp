/*
 * Keeps the session secret in the platform's credential store under one fixed item. The calls
 * share no state, and load returns the text with its prefix still on, just as store wrote it.
 */
#include "token.hpp"

#include "config.hpp"
#include "qv_core/json.hpp"

namespace quorvane_launcher::token {

namespace {
// Every failure other than an absent item reads the same to the user; the platform's detail is
// dropped.
std::string failed() {
    return std::string(storage_message);
}
} // namespace

std::expected<std::optional<SecretString>, std::string> load(platform::SecretStore& s) {
    auto v = s.load(config::identifier, account);
    if (!v)
        return std::unexpected(failed());
    // An absent item passes through as an empty optional; only present text must be UTF-8.
    if (*v && !qv_core::json::valid_utf8((*v)->view()))
        return std::unexpected(failed());
    return std::move(*v);
}

std::expected<void, std::string> store(platform::SecretStore& s, std::string_view refresh) {
    SecretString value;
    {
        std::string joined;
        // Reserved in full, so appending cannot reallocate and leave part of the token in freed
        // memory.
        joined.reserve(prefix.size() + refresh.size());
        joined.append(prefix).append(refresh);
        value = SecretString::adopt(std::move(joined));
    }
    auto r = s.store(config::identifier, account, value.view());
    if (!r)
        return std::unexpected(failed());
    return {};
}

std::expected<void, std::string> clear(platform::SecretStore& s) {
    auto r = s.remove(config::identifier, account);
    if (!r)
        return std::unexpected(failed());
    return {};
}

} // namespace quorvane_launcher::token
