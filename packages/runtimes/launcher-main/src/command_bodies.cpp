// The command bodies. Each is filled in together with the state and services it needs; until then
// it answers that it is not ready.
#include "bodies.hpp"
#include "commands.hpp"

#include <fmt/format.h>

namespace quorvane_launcher::commands {

namespace {

Answer not_ready(std::string_view name) {
    return std::unexpected(fmt::format("Command {} is not ready in this build", name));
}

} // namespace

Bodies default_bodies() {
    Bodies b;
    install_launcher_bodies(b);
    b.game_running = [](Launcher& l) { return l.game_running(); };
    b.journals = journals;
    b.share_journal = share_journal;
    b.update_launcher = [](platform::App&, Launcher&, Channel, std::optional<std::string>) {
        return not_ready("update_launcher");
    };
    return b;
}

} // namespace quorvane_launcher::commands
