/*
 * Plays the browser's part in a sign-in: it requests the authorization URL over verified TLS,
 * takes the redirect from the answer and carries it by hand to the loopback listener that the
 * redirect names. open_url starts run on a worker thread, and run leaves its outcome in failure
 * and visits without a lock. So join has to return before those two are read.
 */
#include "lantern_testing/browser.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace lantern_testing {

// Returns the bytes received until the peer closes, an error occurs or the time runs out. An empty
// result can mean no connection or no answer. The timeout covers only the reading, since the
// deadline is set after the last send.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end
            // the whole process. A short send goes on from the first unsent byte.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        while (true) {
            // Recomputed on each pass so that a peer trickling bytes cannot stretch the wait: with
            // 1000 ms allowed and 300 ms spent, poll waits 700 ms at most.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::expected<void, std::string> ScriptedBrowser::open_url(std::string_view url) {
    // Recorded before the refusal, so a refused URL can still be inspected.
    opened.emplace_back(url);
    if (refuse_open)
        return std::unexpected(std::string("no browser here"));
    // Assigning to a thread that is still joinable ends the program, so an earlier visit is
    // finished first.
    join();
    thread_ = std::thread([this, u = std::string(url)] { run(u); });
    return {};
}

void ScriptedBrowser::join() {
    if (thread_.joinable())
        thread_.join();
}

void ScriptedBrowser::run(std::string url) {
    std::string base = service_.base();
    // The slash matters: without it a base ending in port 443 would also match a URL on port 4433.
    if (!url.starts_with(base + "/")) {
        failure = "not the test service: " + url;
        return;
    }
    httplib::Client client(base);
    client.set_ca_cert_path(service_.ca_file().c_str());
    client.enable_server_certificate_verification(true);
    client.set_url_encode(false);
    // The redirect itself is what run needs to examine and edit, so the client must not follow it.
    client.set_follow_location(false);
    auto res = client.Get(url.substr(base.size()));
    if (!res) {
        failure = "authorization request failed";
        return;
    }
    if (res->status != 302 || !res->has_header("Location")) {
        failure = "authorization answered " + std::to_string(res->status) + ": " + res->body;
        return;
    }
    std::string location = res->get_header_value("Location");
    static const std::regex loopback(R"(^http://127\.0\.0\.1:([0-9]+)(/.*)$)");
    std::smatch m;
    if (!std::regex_match(location, m, loopback)) {
        failure = "redirect is not to the loopback: " + location;
        return;
    }
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    // These raw requests reach the listener ahead of the real callback, each on its own
    // connection, and their answers are logged in visits as well.
    for (const auto& raw : before)
        visits.push_back({raw, raw_exchange(port, raw)});
    if (!deliver)
        return;
    std::string target = m[2];
    if (edit)
        target = edit(target);
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: scripted\r\n"
                          "Accept: text/html\r\n\r\n";
    visits.push_back({target, raw_exchange(port, request)});
}

} // namespace lantern_testing
