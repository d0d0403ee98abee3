// quorvane-launcher: assembles the application (single instance, window, command channel, tray,
// game watch) and runs its event loop.
#include "startup.hpp"

int main(int argc, char** argv) {
    quorvane_launcher::run_and_exit(argc, argv);
}
