#include "lantern_testing/browser.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

namespace lantern_testing {

std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string out;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        connected = ::poll(&p, 1, left()) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (connected) {
        std::this_thread::sleep_for(pause);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, left()) != 1)
                break;
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[4096];
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, left()) <= 0)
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
