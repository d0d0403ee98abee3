#pragma once
// The session secret in the system's credential storage: one item for the application
// identifier and the account "session", holding "oidc:" followed by the refresh token. Every call
// opens the item anew; nothing is cached. There is no fallback to a file: when the store cannot
// be used, the call fails with the storage message.
#include "platform/secret_store.hpp"
#include "secret.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_launcher::token {

inline constexpr std::string_view storage_message =
    "Could not access secure credential storage. Unlock it and try again.";
inline constexpr std::string_view account = "session";
inline constexpr std::string_view prefix = "oidc:";

// The stored secret; none when no item exists.
std::expected<std::optional<SecretString>, std::string> load(platform::SecretStore& store);
// Stores "oidc:" + the refresh token.
std::expected<void, std::string> store(platform::SecretStore& store, std::string_view refresh);
// Deletes the item; an absent item is success.
std::expected<void, std::string> clear(platform::SecretStore& store);

} // namespace quorvane_launcher::token
