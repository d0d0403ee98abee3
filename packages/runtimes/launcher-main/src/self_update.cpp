#include "self_update.hpp"

#include "api.hpp"
#include "bodies.hpp"
#include "config.hpp"
#include "diagnostics.hpp"
#include "local.hpp"
#include "qv_core/json.hpp"

#include <fmt/format.h>

#include <system_error>

namespace json = qv_core::json;

namespace quorvane_launcher::commands {

namespace {

constexpr std::string_view channel_changed = "Channel changed. Check for updates again.";

} // namespace

UpdateServices built_in_update_services(std::shared_ptr<platform::SelfInstaller> installer) {
    return UpdateServices{std::move(installer), std::string(config::updater.pubkey),
                          std::string(config::version), nullptr};
}

// Stable sends the installed version, so for 1.4.0 the address ends in "&installed=1.4.0". Beta
// asks for "canary" and sends no version. Local has no feed, which update_launcher answers with
// the state "disabled".
std::optional<std::string> desktop_feed(std::string_view base, Channel channel,
                                        std::string_view version) {
    std::string query;
    switch (channel) {
    case Channel::Stable:
        query = fmt::format("installed={}", version);
        break;
    case Channel::Beta:
        query = "channel=canary";
        break;
    case Channel::Local:
        return std::nullopt;
    }
    return fmt::format("{}{}?platform={}&{}", base, config::update_feed_path, platform_name(),
                       query);
}

std::optional<std::string> desktop_feed(Channel channel, std::string_view version) {
    return desktop_feed(config::api_base(), channel, version);
}

// The closing slash matters to the prefix test in update_launcher: without it, a sibling path such
// as "/v1/launcher/updates-old/" would match too.
std::string update_origin(std::string_view base) {
    return fmt::format("{}/v1/launcher/updates/", base);
}

// With 1.4.0 installed, 1.5.0 is offered whatever its notes say, 1.3.2 only if the notes are
// exactly "Restore 1.4.0 to 1.3.2", and 1.4.0 itself is not offered.
bool offer_version(const updater::Version& current, const updater::FeedRelease& release) {
    if (release.version > current)
        return true;
    if (release.version < current)
        return release.notes ==
               fmt::format("Restore {} to {}", current.text(), release.version.text());
    return false;
}

std::chrono::milliseconds update_timeout(bool install) {
    return install ? std::chrono::seconds(90) : std::chrono::seconds(15);
}

// The mark starts at 0, so the first chunk reports at once and later ones about every 262,144
// bytes. With a total of 350,000 and chunks of 100,000, the first gives "[100000,350000]" and sets
// the mark to 362,144; the next two stay silent, and the last reports because it reaches the
// total.
std::optional<std::string> DownloadProgress::chunk(std::uint64_t length) {
    received += length;
    if (received >= next_mark || (total && received == *total)) {
        next_mark = received + progress_step;
        return total ? fmt::format("[{},{}]", received, *total)
                     : fmt::format("[{},null]", received);
    }
    return std::nullopt;
}

Answer update_launcher(platform::App& app, Launcher& launcher, Channel channel,
                       std::optional<std::string> install, const UpdateServices& services) {
    const http::Endpoint& service = launcher.api().endpoint();
    auto feed = desktop_feed(service.base, channel, services.version);
    if (!feed)
        return R"({"state":"disabled"})";

    const Channel saved = launcher.settings().channel;
    if (channel == Channel::Beta && saved != Channel::Beta)
        return std::unexpected(std::string(channel_changed));

    // Only a launcher that can replace itself asks for an install: refused before any request,
    // rather than after a download that could never be installed.
    if (install) {
        if (!services.installer)
            return std::unexpected(
                std::string("Installing launcher updates is not available on this system."));
        if (auto ready = services.installer->ready(); !ready)
            return std::unexpected(ready.error());
    }

    updater::Updater updater({services.version, services.pubkey,
                              config::updater.require_signed_version, std::string(platform_name()),
                              service.ca_file});
    updater.set_timeout(update_timeout(install.has_value()));
    if (auto ok = updater.set_endpoints({*feed}); !ok)
        return std::unexpected(ok.error());
    updater.set_version_rule(offer_version);

    if (channel == Channel::Beta) {
        std::optional<SecretString> token;
        auto lookup = [&]() -> Answer {
            token = launcher.token();
            return std::string();
        };
        auto ran =
            services.pool ? blocking(*services.pool, lookup) : blocking(next_task_id(), lookup);
        if (!ran)
            return std::unexpected(ran.error());
        if (!token || token->empty())
            return std::unexpected(std::string("Sign in to check Canary updates"));
        // Built in place and handed over whole: the updater wipes its headers when it goes.
        std::string header;
        header.reserve(7 + token->size());
        header.append("Bearer ").append(token->view());
        if (auto ok = updater.add_header("Authorization", std::move(header)); !ok)
            return std::unexpected(ok.error());
    }

    auto offer = updater.check();
    if (!offer)
        return std::unexpected(offer.error());
    if (!*offer)
        return R"({"state":"current"})";
    if (!(*offer)->url.starts_with(update_origin(service.base)))
        return std::unexpected(std::string("Unexpected update origin"));
    if (!install || *install != (*offer)->version)
        return fmt::format(R"({{"state":"available","version":{}}})",
                           json::quote((*offer)->version));

    DownloadProgress progress;
    auto archive =
        updater.download(**offer, [&](std::size_t length, std::optional<std::uint64_t> total) {
            progress.total = total;
            if (auto payload = progress.chunk(length))
                (void)app.emit("desktop-progress", std::move(*payload)); // the download goes on
        });
    if (!archive)
        return std::unexpected(archive.error());

    // The world may have changed while the archive arrived.
    if (launcher.game_running())
        return std::unexpected(std::string("Close WoW before updating Lantern"));
    if (launcher.settings().channel != saved)
        return std::unexpected(std::string(channel_changed));
    if (auto found = install_of(launcher);
        found && is_file(found->addons_dir / local::local_marker_name))
        return std::unexpected(std::string(channel_changed));

    if (auto ok = services.installer->install(*archive); !ok)
        return std::unexpected(ok.error());
    // The application ends in order on its main loop (web processes, the single-instance name),
    // then the new program takes over this process.
    app.restart([installer = services.installer] {
        auto restarted = installer->restart();
        diagnose("{}", restarted ? "Could not restart the launcher." : restarted.error());
    });
    // The page is gone before this could reach it.
    return std::unexpected(
        fmt::format("Restarting {} to finish the update.", config::product_name));
}

std::function<Answer(platform::App&, Launcher&, Channel, std::optional<std::string>)>
update_launcher_body(UpdateServices services) {
    return [services = std::move(services)](platform::App& app, Launcher& launcher, Channel channel,
                                            std::optional<std::string> install) {
        return update_launcher(app, launcher, channel, std::move(install), services);
    };
}

} // namespace quorvane_launcher::commands
