#pragma once
// The command "update_launcher": checks the update feed for the chosen channel, and on request
// downloads, verifies and installs the offered launcher and restarts it.
#include "commands.hpp"
#include "http.hpp"
#include "platform/self_install.hpp"
#include "secret.hpp"
#include "updater.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_launcher::commands {

// What the command needs besides the application and the Launcher. The feed and its archives
// live on the Launcher's service (its API base URL and trusted CAs); the Canary feed is asked with
// Launcher::token.
struct UpdateServices {
    std::shared_ptr<platform::SelfInstaller> installer; // none: installing is refused
    std::string pubkey;                                 // the updater's "pubkey"
    std::string version;                                // this launcher's version
    // The blocking pool, where the token lookup runs (it may wait on the login lock); none: on
    // the caller's thread.
    std::shared_ptr<BlockingPool> pool;
};

// The configured key and version, and the given installer.
UpdateServices built_in_update_services(std::shared_ptr<platform::SelfInstaller> installer);

// The feed URL for a channel under `base`: none for "local".
std::optional<std::string> desktop_feed(std::string_view base, Channel channel,
                                        std::string_view version);
// The same under the built-in API base URL.
std::optional<std::string> desktop_feed(Channel channel, std::string_view version);

// Every download URL must begin with this: base + "/v1/launcher/updates/".
std::string update_origin(std::string_view base);

// The version rule: newer is offered; older only with the notes "Restore {current} to {offered}".
bool offer_version(const updater::Version& current, const updater::FeedRelease& release);

// 90 s when installing (the download included), 15 s for a check.
std::chrono::milliseconds update_timeout(bool install);

inline constexpr std::uint64_t progress_step = 262'144;

// The download's progress and when to tell the page.
struct DownloadProgress {
    std::uint64_t received = 0;
    std::uint64_t next_mark = 0;
    std::optional<std::uint64_t> total;

    // Counts one chunk; the "desktop-progress" payload when an event is due.
    std::optional<std::string> chunk(std::uint64_t length);
};

Answer update_launcher(platform::App& app, Launcher& launcher, Channel channel,
                       std::optional<std::string> install, const UpdateServices& services);

// The body for Bodies::update_launcher.
std::function<Answer(platform::App&, Launcher&, Channel, std::optional<std::string>)>
update_launcher_body(UpdateServices services);

} // namespace quorvane_launcher::commands
