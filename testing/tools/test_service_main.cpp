// Runs the test HTTPS service until interrupted and prints where it listens and which CA file
// to trust. A finished sign-in's tokens are printed so the API can be tried with curl.
#include "lantern_testing/test_service.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stop = 0;
void on_signal(int) {
    stop = 1;
}
} // namespace

int main() {
    try {
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        lantern_testing::TestService service;
        auto tokens = service.issue_tokens();
        std::printf("base:    %s\nissuer:  %s\nca file: %s\naccess:  %s\nrefresh: %s\n",
                    service.base().c_str(), service.issuer().c_str(), service.ca_file().c_str(),
                    tokens.access.c_str(), tokens.refresh.c_str());
        std::fflush(stdout);
        while (!stop)
            ::pause();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lantern-test-service: %s\n", e.what());
        return 1;
    }
}
