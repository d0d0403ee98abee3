#pragma once
// The bodies of the commands that show the launcher's state, find and start the game, check and
// install releases, switch channels and sign in or out; and the two lookups of the game folder
// they share.
#include "api.hpp"
#include "commands.hpp"
#include "platform/app.hpp"
#include "qv_core/io_error.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "wow.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher::commands {

// Where a game folder is looked for when the saved one is not valid.
using Roots = std::function<std::vector<std::filesystem::path>()>;
Roots default_roots();

// The saved game folder when it is still a valid install.
std::optional<WowInstall> install_of(const Launcher& launcher);

// The saved folder when valid, else the first valid default folder, which is then saved as
// `wowRoot`; none leaves the settings as they were. Fails only when saving fails.
std::expected<std::optional<WowInstall>, std::string> detect_install(Launcher& launcher,
                                                                     const Roots& roots);

// The answer of `status`.
struct Status {
    std::string version;
    std::optional<Account> account;
    std::optional<std::string> account_error;
    std::optional<WowInstall> wow;
    Channel channel = Channel::Stable;
    bool can_install = true;
    bool local_available = false;

    // {"version","account","accountError","wow","channel","canInstall","localAvailable"}
    std::expected<std::string, qv_core::IoError> to_json() const;
};

inline constexpr std::string_view choose_wow_title =
    "Choose World of Warcraft or its _forever_ folder";
inline constexpr std::string_view wrong_folder_message =
    "Choose the _forever_ folder with the game client, the Forever product file and "
    "Interface/AddOns. Retail and Classic are unsupported.";

// Whether `path` exists and, after following links, is a regular file.
bool is_file(const std::filesystem::path& path);

namespace body {

Answer status(Launcher& launcher, const Roots& roots);
Answer play(Launcher& launcher);
Answer choose_wow(platform::App& app, Launcher& launcher, const Roots& roots);
Answer check(Launcher& launcher, std::string_view key_hex);
Answer sync(platform::App& app, Launcher& launcher, std::string_view key_hex);
Answer set_channel(platform::App& app, Launcher& launcher, Channel channel,
                   std::string_view key_hex);
Answer sign_in(platform::App& app, Launcher& launcher);
Answer sign_out(Launcher& launcher);

} // namespace body

// Fills the eight bodies above into `bodies`, with this build's release key and game folders.
void install_launcher_bodies(Bodies& bodies);

} // namespace quorvane_launcher::commands
