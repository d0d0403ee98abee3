// quorvane-launcher: assembles the application (single instance, window, command channel, tray,
// game watch) and runs its event loop.
#include "diagnostics.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
    auto status = quorvane_launcher::run(argc, argv);
    if (!status) {
        quorvane_launcher::diagnose("{}", status.error());
        quorvane_launcher::end_process(1);
    }
    // Blocking workers may still wait on the network or the sign-in listener, and the game watch
    // never ends: the process ends without waiting for them.
    quorvane_launcher::end_process(*status);
}
