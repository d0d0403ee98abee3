// The command bodies, assembled from the modules that hold them.
#include "bodies.hpp"
#include "commands.hpp"
#include "self_update.hpp"

namespace quorvane_launcher::commands {

Bodies default_bodies() {
    Bodies b;
    install_launcher_bodies(b);
    b.game_running = [](Launcher& l) { return l.game_running(); };
    b.journals = journals;
    b.share_journal = share_journal;
    // The start-up gives it the platform's installer; without one, installing is refused.
    b.update_launcher = update_launcher_body(built_in_update_services(nullptr));
    return b;
}

} // namespace quorvane_launcher::commands
