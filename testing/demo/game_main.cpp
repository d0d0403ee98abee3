// lantern-demo-game: the demo's stand-in for the game client. Copied into the demo game folder
// as "World of Warcraft", it stays running for a while (or until asked to quit) and, on its way
// out, writes the add-on's saved variables with one character's journal, as the game does.
//   lantern-demo-game                   play (the launcher starts it so, in the "_forever_" folder)
//   lantern-demo-game --install [FOLDER]  make the demo game folder in the launcher's data folder
//                                         (or in FOLDER)
#include "demo.hpp"

#include "config.hpp"
#include "platform/data_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t quit = 0;
void on_signal(int) {
    quit = 1;
}
constexpr int play_seconds = 60;
} // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    try {
        if ((argc == 2 || argc == 3) && std::string_view(argv[1]) == "--install") {
            fs::path data;
            if (argc == 3) {
                data = argv[2];
            } else {
                auto dir = quorvane_launcher::platform::data_directory(
                    quorvane_launcher::config::identifier);
                if (!dir) {
                    std::fprintf(stderr, "lantern-demo-game: %s\n", dir.error().c_str());
                    return 1;
                }
                data = *dir;
            }
            const fs::path root = lantern_demo::prepare_game(data, "/proc/self/exe");
            std::printf("demo game folder: %s\n", root.c_str());
            return 0;
        }
        if (argc != 1) {
            std::fputs("usage: lantern-demo-game [--install [FOLDER]]\n", stderr);
            return 2;
        }
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        // The launcher starts the client in its "_forever_" folder.
        const fs::path root = fs::current_path();
        std::printf("WoW Forever (demo) is running in %s\n", root.c_str());
        std::fflush(stdout);
        for (int i = 0; i < play_seconds * 10 && !quit; ++i)
            ::usleep(100'000);
        lantern_demo::write_saved_variables(root, static_cast<std::int64_t>(std::time(nullptr)));
        std::puts("WoW Forever (demo) saved the journal and quit");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lantern-demo-game: %s\n", e.what());
        return 1;
    }
}
