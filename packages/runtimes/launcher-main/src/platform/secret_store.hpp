#pragma once
// The system's secure credential storage (the Keychain on macOS, the Secret Service on Linux):
// one secret per (service, account) pair. Every operation reports the absence of the item apart
// from its other failures; a store that is locked, refuses access or does not answer is a
// failure, never an absent item.
#include "secret.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_launcher::platform {

struct SecretStoreError {
    std::string detail; // for a diagnostic line; never holds the secret
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored bytes, or none when no item exists.
    virtual std::expected<std::optional<SecretString>, SecretStoreError>
    load(std::string_view service, std::string_view account) = 0;
    // Creates the item or replaces its secret; there is never more than one item per pair.
    virtual std::expected<void, SecretStoreError>
    store(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deletes the item; an absent item is success.
    virtual std::expected<void, SecretStoreError> remove(std::string_view service,
                                                         std::string_view account) = 0;
};

// The backend's store (the Secret Service on Linux). Each call waits at most `wait` for the
// service to answer, then fails.
std::unique_ptr<SecretStore>
system_secret_store(std::chrono::milliseconds wait = std::chrono::seconds(10));

} // namespace quorvane_launcher::platform
