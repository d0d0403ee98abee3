// lantern-demo-service: the demo's service on a fixed loopback port until interrupted. It writes
// its CA certificate where the demo build trusts it and logs one line per request.
//   lantern-demo-service --port N --ca-file PATH [--update-program PATH] [--ready PATH]
#include "demo.hpp"

#include "lantern_testing/temp_dir.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {
// A signal handler may do very little beyond setting a flag of this type, so the logging and the
// shutdown are left to main, which tests it in its waiting loop.
volatile std::sig_atomic_t stop = 0;
void on_signal(int) {
    stop = 1;
}
} // namespace

int main(int argc, char** argv) {
    lantern_demo::Options options;
    std::optional<std::string> ready;
    // Flags and values come in pairs: with two pairs argc is 5 and i takes 1 and 3. The bound on i
    // + 1 keeps argv[i + 1] a real argument.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--port")
            options.port = std::atoi(argv[i + 1]);
        else if (flag == "--ca-file")
            options.ca_file = argv[i + 1];
        else if (flag == "--update-program")
            options.update_program = argv[i + 1];
        else if (flag == "--ready")
            ready = argv[i + 1];
        else {
            std::fprintf(stderr, "lantern-demo-service: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // atoi turns text that is no number into 0, so this test also turns away a malformed port.
    if (options.port <= 0 || !options.ca_file) {
        std::fputs("usage: lantern-demo-service --port N --ca-file PATH [--update-program PATH] "
                   "[--ready PATH]\n",
                   stderr);
        return 2;
    }
    // A std::function must be copyable and a mutex is not, so the lambda holds it through a shared
    // pointer. Each copy of the log function then locks the same mutex, and lines from different
    // threads do not mix.
    auto lock = std::make_shared<std::mutex>();
    options.log = [lock](const std::string& line) {
        std::lock_guard g(*lock);
        std::printf("demo service: %s\n", line.c_str());
        std::fflush(stdout);
    };
    try {
        // The handlers are in place before the service starts, so a signal during startup sets the
        // flag instead of ending the process without running destructors.
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        lantern_demo::DemoService demo(options);
        std::printf("demo service: listening on %s (CA certificate %s)\n",
                    demo.service().base().c_str(), options.ca_file->c_str());
        std::fflush(stdout);
        // Written only once the constructor has returned without throwing, so the file's
        // appearance tells a waiting script that startup succeeded and which base address to use.
        if (ready)
            lantern_testing::write_file(*ready, demo.service().base() + "\n");
        while (!stop)
            ::pause();
        std::puts("demo service: stopped");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lantern-demo-service: %s\n", e.what());
        return 1;
    }
}
