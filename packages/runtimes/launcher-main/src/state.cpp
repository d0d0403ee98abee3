/*
 * Builds the Launcher from its parts and guards its settings, which are copied out or changed and
 * saved under one lock, so concurrent updates cannot overwrite each other.
 */
#include "state.hpp"

#include <fmt/format.h>

namespace quorvane_launcher {

Launcher::Launcher(std::filesystem::path data_dir, Settings settings,
                   std::shared_ptr<const platform::Processes> processes, Api api,
                   std::shared_ptr<platform::SecretStore> secrets)
    : data_dir_(std::move(data_dir)), api_(std::move(api)), secrets_(std::move(secrets)),
      processes_(std::move(processes)), user_settings_(std::move(settings)) {}

Settings Launcher::settings() const {
    std::lock_guard guard(settings_lock_);
    return user_settings_;
}

std::expected<Settings, std::string>
Launcher::update_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard guard(settings_lock_);
    // Runs with the non-recursive lock held, so `change` must not call `settings` or
    // `update_settings` on this Launcher.
    change(user_settings_);
    if (auto saved = user_settings_.save(data_dir_); !saved) {
        return std::unexpected(fmt::format("could not save settings: {}", saved.error().text()));
    }
    return user_settings_;
}

} // namespace quorvane_launcher
