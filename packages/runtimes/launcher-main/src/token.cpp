#include "token.hpp"

#include "config.hpp"
#include "qv_core/json.hpp"

#include <cstdio>

namespace quorvane_launcher::token {

namespace {
std::string failed(const char* step, const platform::SecretStoreError& e) {
    // The detail never holds the secret; it helps tell a locked store from a missing service.
    std::fprintf(stderr, "quorvane-launcher: secret storage: could not %s: %s\n", step,
                 e.detail.c_str());
    return std::string(storage_message);
}
} // namespace

std::expected<std::optional<SecretString>, std::string> load(platform::SecretStore& s) {
    auto v = s.load(config::identifier, account);
    if (!v)
        return std::unexpected(failed("read the session", v.error()));
    if (*v && !qv_core::json::valid_utf8((*v)->view()))
        return std::unexpected(failed("read the session", {"the stored secret is not UTF-8"}));
    return std::move(*v);
}

std::expected<void, std::string> store(platform::SecretStore& s, std::string_view refresh) {
    SecretString value;
    {
        std::string joined;
        joined.reserve(prefix.size() + refresh.size());
        joined.append(prefix).append(refresh);
        value = SecretString::adopt(std::move(joined));
    }
    auto r = s.store(config::identifier, account, value.view());
    if (!r)
        return std::unexpected(failed("store the session", r.error()));
    return {};
}

std::expected<void, std::string> clear(platform::SecretStore& s) {
    auto r = s.remove(config::identifier, account);
    if (!r)
        return std::unexpected(failed("delete the session", r.error()));
    return {};
}

} // namespace quorvane_launcher::token
