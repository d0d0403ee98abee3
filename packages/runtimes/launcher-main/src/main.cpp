// quorvane-launcher: assembles the application (single instance, window, command channel, tray,
// game watch) and runs its event loop.
#include "startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    auto status = quorvane_launcher::run(argc, argv);
    if (!status) {
        std::fputs(fmt::format("quorvane-launcher: {}\n", status.error()).c_str(), stderr);
        return 1;
    }
    // Blocking workers may still wait on the network or the sign-in listener: end the process
    // without waiting for them.
    std::fflush(nullptr);
    ::_exit(*status);
}
