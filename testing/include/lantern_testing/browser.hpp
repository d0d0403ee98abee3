#pragma once
// A scripted browser for sign-in tests: it follows the authorization URL at the test service as
// a user's browser would (TLS with the test CA, the redirect not followed by the HTTP client but
// read from "Location"), then delivers the redirect to the launcher's loopback receiver and keeps
// what the receiver answered.
#include "lantern_testing/test_service.hpp"
#include "platform/url_opener.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lantern_testing {

// Sends `bytes` over plain TCP to 127.0.0.1:`port`, `pause` after connecting, and returns
// everything read until the peer closes or `timeout` runs out. The time counts from the call, the
// connection itself included: a listener that does not accept leaves the handshake unanswered.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0));

class ScriptedBrowser : public quorvane_launcher::platform::UrlOpener {
public:
    explicit ScriptedBrowser(const TestService& service) : service_(service) {}
    ~ScriptedBrowser() override { join(); }

    std::expected<void, std::string> open_url(std::string_view url) override;
    void join();

    // Script.
    bool refuse_open = false; // the system cannot open a browser
    bool deliver = true;      // false: the user closes the tab before signing in
    // Raw requests sent to the receiver before the redirect (a favicon, a stale tab).
    std::vector<std::string> before;
    // Rewrites the callback target ("/callback?...") before it is delivered.
    std::function<std::string(std::string)> edit;

    struct Visit {
        std::string target;
        std::string answer; // the receiver's whole answer
    };
    // After join().
    std::vector<std::string> opened;
    std::vector<Visit> visits;
    std::string failure; // what went wrong in the browser itself, if anything

private:
    void run(std::string url);
    const TestService& service_;
    std::thread thread_;
};

} // namespace lantern_testing
