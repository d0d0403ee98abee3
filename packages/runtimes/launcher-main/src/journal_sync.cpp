// The upload after a game session. Everything it relies on (the sign-in, the saved folder, the
// install, the game not running again) is checked before the first upload, and the sign-in and
// the game again before each one, so a change made meanwhile bounds what is still sent.
#include "client.hpp"
#include "journal.hpp"
#include "qv_wow_paths/components.hpp"
#include "state.hpp"

namespace quorvane_launcher::journal {

std::expected<std::string, std::string>
sync_after_exit(Launcher& launcher, const WowInstall& install,
                std::chrono::system_clock::time_point started, const std::string& marker) {
    auto token = launcher.access_for(marker);
    if (!token)
        return std::unexpected(std::move(token.error()));

    auto account = launcher.api().me(token->view());
    if (!account)
        return std::unexpected(account.error().text());
    if (!*account)
        return std::unexpected(std::string(signed_out));
    const std::string& user_id = (*account)->user.id;

    const auto root = launcher.settings().wow_root;
    if (!root || !qv_wow_paths::same_path(*root, install.root))
        return std::string(session_changed);
    const auto found = wow::find(install.root);
    if (!found || !(*found == install))
        return std::string(session_changed);
    if (launcher.game_running())
        return std::string(session_changed);
    auto client = client::started(launcher.processes(), install.executable);
    if (!client)
        return std::unexpected(client.error().text());
    if (*client)
        return std::string(session_changed);

    auto collected = collect(install.root, user_id, started);
    if (!collected)
        return std::unexpected(std::move(collected.error()));
    if (!collected->account)
        return std::string(nothing_to_sync);

    if (launcher.session_marker() != marker)
        return std::string(account_changed);
    auto owned = claim(launcher.data_dir(), *collected->account, user_id);
    if (!owned)
        return std::unexpected(owned.error().text());
    if (!*owned)
        return std::string(account_changed);

    for (const Journal& j : collected->journals) {
        if (launcher.session_marker() != marker || launcher.game_running())
            return std::string(session_changed);
        const auto value = j.value();
        if (auto shared = launcher.api().share(token->view(), &value); !shared)
            return std::unexpected(shared.error().text());
    }
    return std::string(sync_complete);
}

} // namespace quorvane_launcher::journal
