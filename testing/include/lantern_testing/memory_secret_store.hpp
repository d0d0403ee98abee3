/*
 * Keeps secrets in a map keyed by service and account, behind the interface that the launcher's
 * credential code calls. The three overrides take the lock, count the call and then check the
 * failure switch, so refused calls are counted too and leave the map unchanged. A test prepares
 * and inspects the same map through separate helpers that skip both the counter and the switch.
 */
#pragma once
// An in-memory credential store for tests of modules that keep a session secret. It can be
// told to fail (a locked or refused store) and counts its calls.
#include "platform/secret_store.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace lantern_testing {

class MemorySecretStore : public quorvane_launcher::platform::SecretStore {
public:
    using Error = quorvane_launcher::platform::SecretStoreError;
    using Secret = quorvane_launcher::SecretString;

    std::expected<std::optional<Secret>, Error> load(std::string_view service,
                                                     std::string_view account) override {
        std::lock_guard g(m_);
        ++calls;
        if (failing)
            return std::unexpected(Error{"locked"});
        // A missing item is a successful empty optional, not an error, so callers can tell
        // "nothing stored" from "store refused".
        auto it = items_.find({std::string(service), std::string(account)});
        if (it == items_.end())
            return std::optional<Secret>{};
        return std::optional<Secret>(Secret(it->second));
    }
    std::expected<void, Error> store(std::string_view service, std::string_view account,
                                     std::string_view secret) override {
        std::lock_guard g(m_);
        ++calls;
        if (failing)
            return std::unexpected(Error{"locked"});
        items_[{std::string(service), std::string(account)}] = std::string(secret);
        return {};
    }
    std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
        std::lock_guard g(m_);
        ++calls;
        if (failing)
            return std::unexpected(Error{"locked"});
        // Erasing an absent key does nothing, so removing twice succeeds both times.
        items_.erase({std::string(service), std::string(account)});
        return {};
    }

    // The one value stored for the launcher's session item, if any.
    std::optional<std::string> session() const {
        std::lock_guard g(m_);
        // The service name is ignored; with several session entries, the one whose service sorts
        // first is returned.
        for (const auto& [k, v] : items_)
            if (k.second == "session")
                return v;
        return std::nullopt;
    }
    void put_session(std::string service, std::string value) {
        std::lock_guard g(m_);
        items_[{std::move(service), "session"}] = std::move(value);
    }

    // Atomic because tests set and read these directly, without the lock.
    std::atomic<bool> failing{false};
    std::atomic<int> calls{0};

private:
    mutable std::mutex m_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

} // namespace lantern_testing
