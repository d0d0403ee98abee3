// The command bodies. Each is filled in together with the state and services it needs; until then
// it answers that it is not ready.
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
    b.status = [](Launcher&) { return not_ready("status"); };
    b.check = [](Launcher&) { return not_ready("check"); };
    b.sync = [](platform::App&, Launcher&) { return not_ready("sync"); };
    b.play = [](Launcher&) { return not_ready("play"); };
    b.game_running = [](Launcher& l) { return l.game_running(); };
    b.choose_wow = [](platform::App&, Launcher&) { return not_ready("choose_wow"); };
    b.set_channel = [](platform::App&, Launcher&, Channel) { return not_ready("set_channel"); };
    b.sign_in = [](platform::App&, Launcher&) { return not_ready("sign_in"); };
    b.sign_out = [](Launcher&) { return not_ready("sign_out"); };
    b.journals = [](Launcher&) { return not_ready("journals"); };
    b.share_journal = [](Launcher&, std::string, std::optional<std::string>) {
        return not_ready("share_journal");
    };
    b.update_launcher = [](platform::App&, Launcher&, Channel, std::optional<std::string>) {
        return not_ready("update_launcher");
    };
    return b;
}

} // namespace quorvane_launcher::commands
