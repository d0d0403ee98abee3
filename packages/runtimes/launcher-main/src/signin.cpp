#include "signin.hpp"

#include "qv_core/hex_digit.hpp"
#include "qv_core/json.hpp"
#include "qv_core/utf8.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quorvane_launcher {

using qv_core::IoError;
using Clock = std::chrono::steady_clock;

namespace signin {

// Serves two cases: a matching redirect that carries no usable code, sent with status 200, and a
// callback with the wrong state or issuer, sent with 400.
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

// Decodes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// stays as it is, so "100%" comes out unchanged. The UTF-8 repair runs last, on the whole text,
// because one character may be spread over several escapes.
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

// Splits before decoding, so an encoded "&" or "=" stays inside its value. A piece without "=" is
// dropped: "code=a%3Db&x&state=s" gives code "a=b" and state "s". Duplicates are kept in order.
std::vector<std::pair<std::string, std::string>> callback_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (true) {
        auto amp = query.find('&', start);
        std::string_view piece = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // Only the first "=" separates name from value; later ones belong to the value.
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

// An error wins over a code that arrives with it. Only "access_denied" gets its own wording; other
// error values become the fixed "sign_in_failed", so text from the query does not reach the
// message. An empty code counts as none.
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

// Content-Length must count bytes, not characters: the curly apostrophe in the pages takes three
// bytes in UTF-8. The policy blocks everything but the inline styles the pages use. No-referrer
// and no-store matter because the address of the answered request can hold the sign-in code.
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
        // send may take only part of the bytes, so the loop continues from where it stopped.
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

// Owns one descriptor and closes it once. A move leaves -1 behind, so entries can shift inside the
// pending vector without closing a live connection.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// The set includes CR and LF, so the line ending falls away when judge splits the request line.
bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

SignInError io_error(IoError e) {
    return SignInError{SignInError::Kind::Io, std::move(e), {}};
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
    // The deepest listen queue the system allows: a burst of other connections must not leave
    // the browser's handshake waiting for room.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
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

namespace {

constexpr std::size_t line_limit = 8192;
// At most this many connections are held open, so strays can never exhaust the process's
// descriptors. The listener is never left alone at the cap: a local process holding every slot
// would then keep the browser in the listen queue, or out of it, until the sign-in times out.
// Room is made instead by closing the connection that matters least (`make_room`).
constexpr std::size_t max_connections = 128;

// Both limits apply to the reading away: half a second or 64 KiB, whichever comes first, so a peer
// that keeps sending cannot hold a connection open.
constexpr auto drain_time = std::chrono::milliseconds(500);
constexpr std::size_t drain_limit = 65536;

// One accepted connection: while its request line comes in (each with its own budget), then,
// once answered, while what the browser still sends is read away before closing.
struct Pending {
    Fd conn;
    // One field serves both phases: wait sets it to the read budget on accept and to the drain
    // time once the answer is sent.
    Clock::time_point until; // the read budget's end, then the drain's
    std::string line;
    bool complete = false;
    bool answered = false;
    std::size_t drained = 0;
};

// Rounds up, because 0.3 ms cut down to 0 would make the caller's loop spin until the time is
// reached. The cap of 60,000 ms keeps the value within an int; a longer wait simply goes round the
// loop again.
int poll_timeout(Clock::time_point now, Clock::time_point until) {
    if (until <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Reads what has arrived; true when the connection failed and is to be dropped.
bool read_some(Pending& p) {
    char buf[4096];
    while (!p.complete) {
        // The room left is at least one byte here, since a full line sets complete. A request for
        // zero bytes would return 0 and look like a closed peer.
        ssize_t n = ::recv(p.conn.fd, buf, std::min(sizeof buf, line_limit - p.line.size()), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Nothing more to read for now is not a failure: the partial line stays in p.line
            // until the next round.
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (n == 0) {
            p.complete = true; // the peer closed: what came is the line
            break;
        }
        std::string_view got(buf, static_cast<std::size_t>(n));
        if (auto lf = got.find('\n'); lf != std::string_view::npos) {
            // Bytes after the line feed are dropped, since the request headers play no part in the
            // decision.
            p.line.append(got.substr(0, lf + 1));
            p.complete = true;
        } else {
            p.line.append(got);
            p.complete = p.line.size() >= line_limit; // the rest is never read
        }
    }
    return false;
}

// Reads away what the browser still sends after its answer, so that closing does not reset the
// connection before the page is seen; true when the connection is done with.
bool drain_some(int fd, std::size_t& drained) {
    char buf[4096];
    while (drained < drain_limit) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // An empty socket means the browser may still send more, so the connection stays;
            // other errors end it.
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (n == 0)
            return true;
        drained += static_cast<std::size_t>(n);
    }
    return true;
}

// The answer that ends the wait: our side ended, then the same reading away, here and now.
void finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + drain_time;
    std::size_t drained = 0;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, poll_timeout(now, until));
        if (ready < 0 && errno == EINTR)
            continue;
        // Stops when the time is up, poll fails, the peer has closed or the byte limit is reached.
        if (ready <= 0 || drain_some(fd, drained))
            break;
    }
}

enum class Verdict { NotFound, Foreign, Match };

// Splits the line at white space and needs at least a method and a target. For state "s1" and
// issuer "i1", "GET /callback?code=abc&state=s1&iss=i1 HTTP/1.1" is a Match, the same line without
// iss is Foreign, and "GET /favicon.ico HTTP/1.1" is NotFound. The parameters are filled in for
// both callback verdicts.
Verdict judge(std::string_view line, std::string_view state, std::string_view issuer,
              CallbackParams& params) {
    std::vector<std::string_view> pieces;
    std::string_view rest = line;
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
    if (pieces.size() < 2 || pieces[0] != "GET" || !pieces[1].starts_with(target))
        return Verdict::NotFound;
    // A repeated name keeps its last value, and that is the one the state and issuer tests below
    // see.
    for (auto& [k, v] : signin::callback_query(pieces[1].substr(target.size())))
        params.insert_or_assign(std::move(k), std::move(v));
    auto s = params.find("state");
    auto i = params.find("iss");
    // Both must be present and equal. This is tested before error or code is looked at, so a
    // foreign callback cannot end the wait, not even with an error.
    if (s != params.end() && s->second == state && i != params.end() && i->second == issuer)
        return Verdict::Match;
    return Verdict::Foreign;
}

using WaitResult = std::expected<std::string, SignInError>;

// Moves one connection on with what has arrived: its line read, answered once complete, closed
// when it failed, was answered and read away, or ran out of its budget. The matching redirect's
// outcome ends the wait.
std::optional<WaitResult> advance(Pending& p, bool readable, Clock::time_point now,
                                  std::string_view state, std::string_view issuer) {
    if (p.answered) {
        if ((readable && drain_some(p.conn.fd, p.drained)) || now >= p.until)
            p.conn.reset();
        return std::nullopt;
    }
    bool failed = readable && read_some(p);
    if (!failed && !p.complete && now >= p.until)
        failed = true;
    if (failed || (p.complete && !qv_core::json::valid_utf8(p.line))) {
        // Broke off, stalled, or sent what no browser sends: closed without an answer.
        p.conn.reset();
        return std::nullopt;
    }
    if (!p.complete)
        return std::nullopt;
    CallbackParams params;
    const Verdict verdict = judge(p.line, state, issuer, params);
    if (verdict == Verdict::Match) {
        auto result = signin::outcome(params);
        auto w = signin::respond(p.conn.fd, "200 OK",
                                 result ? signin::success_page : signin::failure_page);
        if (!w)
            return std::unexpected(io_error(w.error()));
        finish(p.conn.fd);
        return result;
    }
    auto w = verdict == Verdict::NotFound
                 ? signin::respond(p.conn.fd, "404 Not Found", "")
                 : signin::respond(p.conn.fd, "400 Bad Request", signin::failure_page);
    if (!w) {
        p.conn.reset();
        return std::nullopt;
    }
    ::shutdown(p.conn.fd, SHUT_WR);
    p.answered = true;
    p.until = now + drain_time;
    return std::nullopt;
}

// Closes one held connection to make room for a new one. An answered one goes first: only the
// reading away of its last bytes is lost. Otherwise the oldest: its budget ends soonest anyway,
// and a browser's connection, just accepted and usually already read whole, stays for as many
// further connections as are held, whatever those send.
void make_room(std::vector<Pending>& pending) {
    auto victim = std::ranges::find_if(pending, [](const Pending& p) { return p.answered; });
    pending.erase(victim != pending.end() ? victim : pending.begin());
}

} // namespace

std::expected<std::string, SignInError> Loopback::wait(std::string_view state,
                                                       std::string_view issuer,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds read_timeout) {
    // One thread serves every connection at once: a stray one (a browser's speculative
    // connection, a stalled or broken client) is answered if it sends a line, or dropped when
    // it fails, its budget runs out or room is needed, and never holds up the redirect that
    // ends the sign-in. Held in the order they were accepted.
    const auto deadline = Clock::now() + timeout;
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    while (true) {
        auto now = Clock::now();
        if (now >= deadline)
            return std::unexpected(SignInError{SignInError::Kind::TimedOut, {}, {}});

        fds.clear();
        fds.push_back(pollfd{fd_, POLLIN, 0});
        auto wake = deadline;
        for (const auto& p : pending) {
            fds.push_back(pollfd{p.conn.fd, POLLIN, 0});
            wake = std::min(wake, p.until);
        }
        int ready = ::poll(fds.data(), fds.size(), poll_timeout(now, wake));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error(IoError::from_errno(errno)));
        }
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return std::unexpected(io_error(IoError::from_errno(EIO)));

        // Lines that arrived, answers that were read away, then budgets that ran out.
        now = Clock::now();
        for (std::size_t k = 0; k < pending.size(); ++k) {
            const bool readable = fds[k + 1].revents & (POLLIN | POLLHUP | POLLERR);
            if (auto ended = advance(pending[k], readable, now, state, issuer))
                return std::move(*ended);
        }
        std::erase_if(pending, [](const Pending& p) { return p.conn.fd < 0; });

        // New connections, each read at once: the browser's request is usually there already.
        // At most one round's worth, so that a flood cannot starve the ones held.
        if (fds[0].revents & POLLIN) {
            for (std::size_t taken = 0; taken < max_connections; ++taken) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        break;
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    return std::unexpected(io_error(IoError::from_errno(errno)));
                }
                Pending fresh{Fd{c}, Clock::now() + read_timeout};
                if (auto ended = advance(fresh, true, Clock::now(), state, issuer))
                    return std::move(*ended);
                if (fresh.conn.fd < 0)
                    continue;
                if (pending.size() >= max_connections)
                    make_room(pending);
                pending.push_back(std::move(fresh));
            }
        }
    }
}

} // namespace quorvane_launcher
