// The journal commands: list the signed-in user's journals in the game folder, and share one of
// them by hand (or withdraw the shared one). Nothing is stored locally.
#include "bodies.hpp"
#include "commands.hpp"
#include "journal.hpp"

#include <algorithm>

namespace quorvane_launcher::commands {

namespace {

constexpr std::string_view sign_in_first = "Sign in first";
constexpr std::string_view choose_wow_first = "Choose World of Warcraft first";

} // namespace

Answer journals(Launcher& launcher) {
    auto account = launcher.account();
    if (!account)
        return std::unexpected(account.error().text());
    // The result has two layers: an error means the account could not be determined, an empty
    // value means nobody is signed in. Both must be ruled out before user.id is read below.
    if (!*account)
        return std::unexpected(std::string(sign_in_first));
    const auto install = install_of(launcher);
    if (!install)
        return std::unexpected(std::string(choose_wow_first));
    auto collected = journal::collect(install->root, (*account)->user.id, std::nullopt);
    if (!collected)
        return std::unexpected(std::move(collected.error()));
    return journal::to_json(collected->journals);
}

Answer share_journal(Launcher& launcher, std::string owner, std::optional<std::string> character) {
    const auto token = launcher.token();
    if (!token)
        return std::unexpected(std::string(sign_in_first));
    // Asked of the service directly: a refused token here does not end the sign-in.
    auto account = launcher.api().me(token->view());
    if (!account)
        return std::unexpected(account.error().text());
    if (!*account)
        return std::unexpected(std::string(sign_in_first));
    const std::string& user_id = (*account)->user.id;
    // The owner is the user id the request was made for. If the token now belongs to someone else,
    // the request stops before anything is shared or withdrawn.
    if (user_id != owner)
        return std::unexpected(std::string("Account changed. Reopen sharing."));

    // No character means withdraw, which share is told by a null pointer. This comes before the
    // game folder is looked up, so withdrawing works without an install.
    if (!character) {
        if (auto withdrawn = launcher.api().share(token->view(), nullptr); !withdrawn)
            return std::unexpected(withdrawn.error().text());
        return std::string("null");
    }

    const auto install = install_of(launcher);
    if (!install)
        return std::unexpected(std::string(choose_wow_first));
    auto list = journal::list(install->root, user_id);
    if (!list)
        return std::unexpected(std::move(list.error()));
    // The request names only a character; what gets shared is taken from the listed entry, so a
    // name that is not in the list ends here.
    const auto found = std::find_if(list->begin(), list->end(),
                                    [&](const Journal& j) { return j.character == *character; });
    if (found == list->end())
        return std::unexpected(std::string("Journal not found"));
    // Kept in a local because share receives its address, which must stay valid during the call.
    const auto value = found->value();
    if (auto shared = launcher.api().share(token->view(), &value); !shared)
        return std::unexpected(shared.error().text());
    return std::string("null");
}

} // namespace quorvane_launcher::commands
