// lantern-demo-service: the demo's service on a fixed loopback port until interrupted. It writes
// its CA certificate where the demo build trusts it, offers the release folder's launcher update
// (testing/demo/pack-update) and logs one line per request.
//   lantern-demo-service --port N --ca-file PATH [--update-release FOLDER] [--ready PATH]
// With --write-updater-key it writes the demo's updater key file, for lantern-sign-update, instead.
//   lantern-demo-service --write-updater-key PATH
#include "demo.hpp"

#include "lantern_testing/temp_dir.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/prctl.h>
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
    std::optional<std::string> ready, key_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--port")
            options.port = std::atoi(argv[i + 1]);
        else if (flag == "--ca-file")
            options.ca_file = argv[i + 1];
        else if (flag == "--update-release")
            options.update_release = argv[i + 1];
        else if (flag == "--write-updater-key")
            key_file = argv[i + 1];
        else if (flag == "--ready")
            ready = argv[i + 1];
        else {
            std::fprintf(stderr, "lantern-demo-service: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (key_file) {
        // Created for the owner alone; an existing file is never overwritten.
        const int fd = ::open(key_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string text = lantern_demo::updater_key_file();
        const bool written =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            ::close(fd);
        if (!written) {
            std::fprintf(stderr, "lantern-demo-service: cannot write %s\n", key_file->c_str());
            return 1;
        }
        return 0;
    }
    if (options.port <= 0 || !options.ca_file) {
        std::fputs("usage: lantern-demo-service --port N --ca-file PATH [--update-release FOLDER] "
                   "[--ready PATH]\n"
                   "       lantern-demo-service --write-updater-key PATH\n",
                   stderr);
        return 2;
    }
    auto lock = std::make_shared<std::mutex>();
    options.log = [lock](const std::string& line) {
        std::lock_guard g(*lock);
        std::printf("demo service: %s\n", line.c_str());
        std::fflush(stdout);
    };
    try {
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        // Ends with whoever started it (run-demo, a test), even when that is killed outright: a
        // service left behind would hold the demo's port with a CA nobody trusts any more.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        lantern_demo::DemoService demo(options);
        std::printf("demo service: listening on %s (CA certificate %s)\n",
                    demo.service().base().c_str(), options.ca_file->c_str());
        std::fflush(stdout);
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
