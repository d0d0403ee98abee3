#pragma once
// The loopback receiver of the browser's redirect at the end of an interactive sign-in.
//
// A Loopback listens on 127.0.0.1 at a port the system chooses; `wait` serves HTTP/1.1 requests,
// several connections at once, until a redirect to "/callback" carries this sign-in's state and
// the issuer's identifier, answers the browser with a small page, and returns the authorization
// code. Redirects of other sign-ins (another state, no "iss") are answered 400 and ignored; a
// connection that breaks off, stalls or sends a line that is not UTF-8 is closed and forgotten.
// New connections are always taken; when too many are held, an older one is closed to make room.
#include "qv_core/io_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_launcher {

struct SignInError {
    enum class Kind { Io, TimedOut, Provider };
    Kind kind = Kind::Io;
    qv_core::IoError io;  // Kind::Io
    std::string provider; // Kind::Provider: "access denied", "sign_in_failed" or "no code"

    std::string text() const;
};

using CallbackParams = std::map<std::string, std::string>;

class Loopback {
public:
    // Binds 127.0.0.1 with port 0, close-on-exec and non-blocking.
    static std::expected<Loopback, qv_core::IoError> bind();

    Loopback(Loopback&& other) noexcept;
    Loopback& operator=(Loopback&& other) noexcept;
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;
    ~Loopback();

    std::uint16_t port() const { return port_; }

    // Serves connections until a matching redirect, the deadline, or a failure of the listener
    // itself (or of the write of the final answer). `read_timeout` bounds the reading of one
    // connection's request line as a whole, for each connection on its own.
    std::expected<std::string, SignInError>
    wait(std::string_view state, std::string_view issuer, std::chrono::milliseconds timeout,
         std::chrono::milliseconds read_timeout = std::chrono::seconds(5));

private:
    Loopback(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

namespace signin {

// The (key, value) pairs of a callback query; pieces without "=" are dropped.
std::vector<std::pair<std::string, std::string>> callback_query(std::string_view query);
// "%XX" and "+" decoded; the bytes then read as UTF-8 with U+FFFD for each invalid sequence.
std::string percent_decode(std::string_view text);
// The authorization code, or a Provider error.
std::expected<std::string, SignInError> outcome(const CallbackParams& params);
// Writes the whole answer in one formatted write.
std::expected<void, qv_core::IoError> respond(int fd, std::string_view status,
                                              std::string_view body);
// The answer's bytes (head and body).
std::string response_bytes(std::string_view status, std::string_view body);

extern const std::string_view success_page;
extern const std::string_view failure_page;

} // namespace signin
} // namespace quorvane_launcher
