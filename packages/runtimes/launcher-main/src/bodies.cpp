/*
 * Carries out the page's commands and turns each outcome into an Answer: JSON text on success,
 * "null" when there is nothing to tell, or a message on failure. install_launcher_bodies binds the
 * functions in body to the command table and supplies the default game folders and the release
 * key. Bodies that act on the game get its folder from install_of, while status uses
 * detect_install, which may also write the folder to the settings. sync and set_channel obtain the
 * add-ons folder lock before they test for a running game and change anything, and that order must
 * stay.
 */
#include "bodies.hpp"

#include "config.hpp"
#include "local.hpp"
#include "oidc.hpp"
#include "qv_core/json.hpp"
#include "qv_wow_paths/components.hpp"
#include "qv_wow_paths/paths.hpp"
#include "remote.hpp"
#include "sync.hpp"

#include <fmt/format.h>

#include <system_error>

namespace quorvane_launcher::commands {

namespace fs = std::filesystem;
namespace json = qv_core::json;

Roots default_roots() {
    return qv_wow_paths::default_wow_roots;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; it simply counts
    // as no file.
    return fs::is_regular_file(path, ec);
}

std::optional<WowInstall> install_of(const Launcher& launcher) {
    auto root = launcher.settings().wow_root;
    if (!root)
        return std::nullopt;
    // The saved path is examined again on each call, because the folder may have been moved or
    // removed since it was stored.
    return wow::find(*root);
}

// Finding no game is a success holding an empty optional, so callers must test both layers: first
// the expected, then the optional inside it.
std::expected<std::optional<WowInstall>, std::string> detect_install(Launcher& launcher,
                                                                     const Roots& roots) {
    const auto saved = launcher.settings().wow_root;
    auto found = wow::detect(saved, roots);
    if (!found)
        return std::nullopt;
    // Settings are written only when the folder differs from the saved one, so repeated status
    // calls do not rewrite them each time.
    if (saved && qv_wow_paths::same_path(*saved, found->root))
        return found;
    auto updated = launcher.update_settings([&](Settings& s) { s.wow_root = found->root; });
    if (!updated)
        return std::unexpected(updated.error());
    return found;
}

std::expected<std::string, qv_core::IoError> Status::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("version").string(version);
    w.key("account");
    if (account)
        account->write(w);
    else
        w.null();
    // Both account keys are always written, with null for the missing one. Signed out gives null
    // for both, which lets the page tell it from a failed account request.
    w.key("accountError");
    if (account_error)
        w.string(*account_error);
    else
        w.null();
    w.key("wow");
    if (auto written = write_json(w, wow); !written)
        return std::unexpected(written.error());
    w.key("channel").string(channel_name(channel));
    w.key("canInstall").boolean(can_install);
    w.key("localAvailable").boolean(local_available);
    w.end_object();
    return w.take();
}

namespace {

Answer fail(std::string message) {
    return std::unexpected(std::move(message));
}

Answer answer_of(const Checked& checked) {
    return sync::reply_json(checked);
}

// The marker file in the add-ons folder, not the saved channel, decides whether Local mode is on.
bool local_active(const WowInstall& install) {
    return is_file(install.addons_dir / local::local_marker_name);
}

} // namespace

namespace body {

Answer status(Launcher& launcher, const Roots& roots) {
    auto install = detect_install(launcher, roots);
    if (!install)
        return fail(install.error());

    Status s;
    s.version = std::string(config::version);
    s.wow = *install;
    // A failed account request does not fail the command; its text travels in accountError beside
    // the rest of the state.
    if (auto account = launcher.account())
        s.account = std::move(*account);
    else
        s.account_error = account.error().text();

    bool local = false;
    if (s.wow) {
        s.local_available = is_file(s.wow->addons_dir / local::workspace_file_name);
        local = local_active(*s.wow);
    }
    // The marker wins over everything. Next, the saved channel is shown to beta accounts, and also
    // when the account could not be read, so a network failure does not make the channel appear to
    // change. Signed-out and non-beta users see Stable whatever is saved; the setting itself is
    // left alone.
    if (local) {
        s.channel = Channel::Local;
    } else if (s.account_error || (s.account && s.account->beta)) {
        s.channel = launcher.settings().channel;
    } else {
        s.channel = Channel::Stable;
    }

    auto text = s.to_json();
    if (!text)
        return fail(text.error().text());
    return std::move(*text);
}

Answer play(Launcher& launcher) {
    auto install = install_of(launcher);
    if (!install)
        return fail("The launcher could not find World of Warcraft.");
    if (auto started = launcher.start_game(*install); !started)
        return fail(fmt::format("could not start World of Warcraft: {}", started.error().text()));
    return "null";
}

Answer choose_wow(platform::App& app, Launcher& launcher, const Roots& roots) {
    // The dialog opens at the saved folder when it is still valid, else at a detected default,
    // which is not saved here.
    std::optional<fs::path> start;
    if (auto saved = install_of(launcher))
        start = saved->root;
    else if (auto found = wow::detect(std::nullopt, roots))
        start = found->root;

    auto picked = app.pick_folder(std::string(choose_wow_title), std::move(start));
    if (!picked)
        return fail(picked.error());
    // The outer expected reports a dialog failure; an empty optional inside means no folder was
    // picked, which changes nothing and is not an error.
    if (!*picked)
        return "null";
    auto install = wow::find(**picked);
    if (!install)
        return fail(std::string(wrong_folder_message));
    // The root that wow::find settled on is stored, which need not be the very path the user
    // picked.
    if (auto saved = launcher.update_settings([&](Settings& s) { s.wow_root = install->root; });
        !saved)
        return fail(saved.error());

    json::Writer w;
    if (auto written = write_json(w, *install); !written)
        return fail(written.error().text());
    return w.take();
}

Answer check(Launcher& launcher, std::string_view key_hex) {
    // Only an active Local mode refuses the check; having no game folder does not.
    if (auto install = install_of(launcher); install && local_active(*install))
        return fail("Local development is active");
    auto result = checked(launcher, std::nullopt, key_hex);
    if (!result)
        return fail(result.error());
    return answer_of(result->checked);
}

Answer sync(platform::App& app, Launcher& launcher, std::string_view key_hex) {
    auto install = install_of(launcher);
    if (!install)
        return fail("Choose a game folder");
    // The lock object lives until the function returns, so it spans the tests below and the whole
    // installation.
    auto lock = local::lock(install->addons_dir);
    if (!lock)
        return fail(lock.error());
    if (local_active(*install) || launcher.game_running())
        return fail("Leave Local mode and close WoW before installing");
    auto result = install_remote(launcher, app, *install, std::nullopt, key_hex);
    if (!result)
        return fail(result.error());
    return answer_of(*result);
}

Answer set_channel(platform::App& app, Launcher& launcher, Channel channel,
                   std::string_view key_hex) {
    auto install = install_of(launcher);
    if (!install)
        return fail("Choose a game folder first");
    auto lock = local::lock(install->addons_dir);
    if (!lock)
        return fail(lock.error());
    if (launcher.game_running())
        return fail("Close WoW before switching channels");

    // Going Local leaves the saved channel untouched; status learns of the mode from the marker
    // file.
    if (channel == Channel::Local) {
        if (auto restored = local::restore(install->addons_dir); !restored)
            return fail(restored.error());
        return "null";
    }
    if (auto result = install_remote(launcher, app, *install, channel, key_hex); !result)
        return fail(result.error());
    // Reached only after the installation succeeded, so a failed one does not get the new channel
    // saved here. The local state is released last, once files and setting agree.
    if (auto saved = launcher.update_settings([&](Settings& s) { s.channel = channel; }); !saved)
        return fail(saved.error());
    if (auto released = local::release(install->addons_dir); !released)
        return fail(released.error());
    return "null";
}

Answer sign_in(platform::App& app, Launcher& launcher) {
    auto tokens = oidc::login(launcher.api().endpoint(), launcher.data_dir(), app);
    if (!tokens)
        return fail(tokens.error());
    // The tokens must be handed over before the account is asked for, since that request needs
    // them.
    if (auto installed = launcher.signed_in(std::move(*tokens)); !installed)
        return fail(installed.error());
    auto account = launcher.account();
    if (!account)
        return fail(account.error().text());
    // Signing in can succeed and still yield no account, for example when the service answers 401.
    if (!*account)
        return "null";
    return (*account)->to_json();
}

Answer sign_out(Launcher& launcher) {
    if (auto out = launcher.sign_out(); !out)
        return fail(out.error());
    return "null";
}

} // namespace body

void install_launcher_bodies(Bodies& b) {
    // The closures outlive this function, so they hold copies of roots. The release key is instead
    // fetched on each run.
    const Roots roots = default_roots();
    b.status = [roots](Launcher& l) { return body::status(l, roots); };
    b.check = [](Launcher& l) { return body::check(l, release_key()); };
    b.sync = [](platform::App& app, Launcher& l) { return body::sync(app, l, release_key()); };
    b.play = [](Launcher& l) { return body::play(l); };
    b.choose_wow = [roots](platform::App& app, Launcher& l) {
        return body::choose_wow(app, l, roots);
    };
    b.set_channel = [](platform::App& app, Launcher& l, Channel c) {
        return body::set_channel(app, l, c, release_key());
    };
    b.sign_in = [](platform::App& app, Launcher& l) { return body::sign_in(app, l); };
    b.sign_out = [](Launcher& l) { return body::sign_out(l); };
}

} // namespace quorvane_launcher::commands
