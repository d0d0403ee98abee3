#include "signin.hpp"

#include "qv_core/hex_digit.hpp"
#include "qv_core/json.hpp"
#include "qv_core/utf8.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quorvane_launcher {

using qv_core::IoError;
using Clock = std::chrono::steady_clock;

namespace signin {

const std::string_view failure_page =
    "<!doctype html><meta charset=utf-8><title>Mossbury\u2019s Lantern</title>"
    "<body style=\"background:#0b1416;color:#e88;font:16px Georgia,serif;text-align:center;"
    "padding-top:20vh\"><h1>Sign-in did not finish</h1><p style=\"color:#c9c2ae\">Return to the "
    "launcher and try again.</p>";

const std::string_view success_page =
    "<!doctype html><meta charset=utf-8><title>Mossbury\u2019s Lantern</title>"
    "<body style=\"background:#0b1416;color:#f2d27a;font:16px Georgia,serif;text-align:center;"
    "padding-top:20vh\"><h1>Return to the launcher</h1><p style=\"color:#c9c2ae\">You can close "
    "this tab and return to Mossbury\u2019s Lantern.</p>";

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && qv_core::hex_digit(text[i + 1]) >= 0 &&
            qv_core::hex_digit(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(qv_core::hex_digit(text[i + 1]) * 16 +
                                              qv_core::hex_digit(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    return qv_core::utf8::lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> callback_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (true) {
        auto amp = query.find('&', start);
        std::string_view piece = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos)
            out.emplace_back(percent_decode(piece.substr(0, eq)),
                             percent_decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return out;
}

std::expected<std::string, SignInError> outcome(const CallbackParams& params) {
    if (auto e = params.find("error"); e != params.end()) {
        return std::unexpected(
            SignInError{SignInError::Kind::Provider,
                        {},
                        e->second == "access_denied" ? "access denied" : "sign_in_failed"});
    }
    if (auto c = params.find("code"); c != params.end() && !c->second.empty())
        return c->second;
    return std::unexpected(SignInError{SignInError::Kind::Provider, {}, "no code"});
}

std::string response_bytes(std::string_view status, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n"
                       "Content-Length: {}\r\n"
                       "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                       "Referrer-Policy: no-referrer\r\n"
                       "Cache-Control: no-store\r\n"
                       "Connection: close\r\n"
                       "\r\n"
                       "{}",
                       status, body.size(), body);
}

std::expected<void, IoError> respond(int fd, std::string_view status, std::string_view body) {
    std::string bytes = response_bytes(status, body);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a browser that has gone away must not raise SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace signin

std::string SignInError::text() const {
    switch (kind) {
    case Kind::Io:
        return fmt::format("the sign-in listener failed: {}", io.text());
    case Kind::TimedOut:
        return "sign-in timed out; try again";
    case Kind::Provider:
        return fmt::format("sign-in did not finish ({})", provider);
    }
    return {};
}

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

SignInError io_error(IoError e) {
    return SignInError{SignInError::Kind::Io, std::move(e), {}};
}

// One request line: up to and including the first line feed, at most 8,192 bytes, within one
// time budget for the whole line.
std::expected<std::string, IoError> read_line(int fd, std::chrono::milliseconds budget) {
    constexpr std::size_t limit = 8192;
    auto deadline = Clock::now() + budget;
    std::string line;
    char buf[4096];
    while (line.size() < limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::unexpected(IoError::from_errno(ETIMEDOUT));
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (ready == 0)
            return std::unexpected(IoError::from_errno(ETIMEDOUT));
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - line.size()), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0)
            break;
        std::string_view got(buf, static_cast<std::size_t>(n));
        if (auto lf = got.find('\n'); lf != std::string_view::npos) {
            line.append(got.substr(0, lf + 1));
            break;
        }
        line.append(got);
    }
    if (line.size() > limit)
        line.resize(limit);
    return line;
}

// After the answer: end our side and read what the browser still sends for a moment, so closing
// does not reset the connection before the page is seen.
void finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char buf[4096];
    std::size_t drained = 0;
    while (drained < 65536) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        drained += static_cast<std::size_t>(n);
    }
}

} // namespace

std::expected<Loopback, IoError> Loopback::bind() {
    // Close-on-exec: the game, started later, must not inherit the listener.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::unexpected(IoError::from_errno(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(IoError::from_errno(err));
    }
    return Loopback(fd, ntohs(addr.sin_port));
}

Loopback::Loopback(Loopback&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

Loopback& Loopback::operator=(Loopback&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

Loopback::~Loopback() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<std::string, SignInError> Loopback::wait(std::string_view state,
                                                       std::string_view issuer,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds read_timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Clock::now() >= deadline)
                    return std::unexpected(SignInError{SignInError::Kind::TimedOut, {}, {}});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return std::unexpected(io_error(IoError::from_errno(errno)));
        }
        Fd conn{c};
        int flags = ::fcntl(c, F_GETFL);
        if (flags < 0 || ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return std::unexpected(io_error(IoError::from_errno(errno)));
        auto line = read_line(c, read_timeout);
        if (!line)
            return std::unexpected(io_error(line.error()));
        if (!qv_core::json::valid_utf8(*line))
            return std::unexpected(io_error(IoError::other("stream did not contain valid UTF-8")));

        std::vector<std::string_view> pieces;
        std::string_view rest = *line;
        while (!rest.empty()) {
            std::size_t i = 0;
            while (i < rest.size() && ascii_space(rest[i]))
                ++i;
            rest.remove_prefix(i);
            std::size_t j = 0;
            while (j < rest.size() && !ascii_space(rest[j]))
                ++j;
            if (j)
                pieces.push_back(rest.substr(0, j));
            rest.remove_prefix(j);
        }
        constexpr std::string_view target = "/callback?";
        if (pieces.size() < 2 || pieces[0] != "GET" || !pieces[1].starts_with(target)) {
            if (auto w = signin::respond(c, "404 Not Found", ""); !w)
                return std::unexpected(io_error(w.error()));
            finish(c);
            continue;
        }
        CallbackParams params;
        for (auto& [k, v] : signin::callback_query(pieces[1].substr(target.size())))
            params.insert_or_assign(std::move(k), std::move(v));
        auto s = params.find("state");
        auto i = params.find("iss");
        if (s != params.end() && s->second == state && i != params.end() && i->second == issuer) {
            auto result = signin::outcome(params);
            auto w =
                signin::respond(c, "200 OK", result ? signin::success_page : signin::failure_page);
            if (!w)
                return std::unexpected(io_error(w.error()));
            finish(c);
            return result;
        }
        if (auto w = signin::respond(c, "400 Bad Request", signin::failure_page); !w)
            return std::unexpected(io_error(w.error()));
        finish(c);
    }
}

} // namespace quorvane_launcher
