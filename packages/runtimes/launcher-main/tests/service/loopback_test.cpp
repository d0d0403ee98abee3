/*
 * Exercises the Loopback receiver of the browser's sign-in redirect over real sockets, and the
 * decoding helpers beside it. A typical test binds a Loopback, runs its blocking wait() on another
 * thread through start(), sends raw requests and takes the code or the error from the future. A
 * redirect with the right state and issuer ends the wait; the other requests tried here get a 404,
 * a 400 or no answer and leave it running. Trickler, Strays and Siege keep competing connections
 * open until they leave scope. Several checks measure elapsed time, so timeouts and bounds depend
 * on one another.
 */
#include "signin.hpp"

#include "lantern_testing/browser.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace quorvane_launcher;
using lantern_testing::raw_exchange;
using namespace std::chrono_literals;

namespace {

const std::string state = "st-123";
const std::string issuer = "https://api.example/api/auth";

std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The destructor of a future from std::launch::async blocks until wait() returns. lb is held by
// reference and must outlive it; the tests declare lb first, so a failed ASSERT joins the wait
// before the Loopback is destroyed.
std::future<std::expected<std::string, SignInError>>
start(Loopback& lb, std::chrono::milliseconds timeout = 10s,
      std::chrono::milliseconds read_timeout = 5s) {
    return std::async(std::launch::async, [&lb, timeout, read_timeout] {
        return lb.wait(state, issuer, timeout, read_timeout);
    });
}

// Returns a descriptor that the caller must close, or -1 on failure. The kernel completes the
// handshake by itself, so success does not show that the receiver has accepted the connection yet.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Matches both `state` and `issuer`; the encoded iss has to change together with `issuer`. The
// code is inserted as given, without encoding.
std::string ok_query(std::string_view code) {
    return "/callback?code=" + std::string(code) + "&state=" + state +
           "&iss=https%3A%2F%2Fapi.example%2Fapi%2Fauth";
}

} // namespace

TEST(Loopback, AnswersOtherRequestsUntilTheMatchingRedirect) {
    auto lb = Loopback::bind();
    ASSERT_TRUE(lb) << lb.error().text();
    EXPECT_GT(lb->port(), 0);
    auto result = start(*lb);
    const std::string not_found = signin::response_bytes("404 Not Found", "");
    const std::string bad = signin::response_bytes("400 Bad Request", signin::failure_page);
    struct Case {
        std::string request;
        std::string answer;
    };
    // A callback without a query gets a 404, as do a method other than upper-case GET and a line
    // without a target. A query whose state or iss is missing or different gets a 400. None of
    // them may end the wait.
    const Case cases[] = {
        {get("/callback"), not_found},
        {get("/favicon.ico"), not_found},
        {"get " + ok_query("x") + " HTTP/1.1\r\n\r\n", not_found},
        {"POST " + ok_query("x") + " HTTP/1.1\r\n\r\n", not_found},
        {"GET\r\n", not_found},
        {get("/callback?code=x&state=" + state), bad},            // no iss
        {get("/callback?code=x&state=other&iss=" + issuer), bad}, // an earlier sign-in's tab
        {get("/callback?code=x&iss=" + issuer), bad},             // no state
        {get("/callback?code=x&state=" + state + "&iss=https://evil.example"), bad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raw_exchange(lb->port(), c.request), c.answer) << c.request;
    // Decoding, the last of two values and a piece without "=".
    std::string answer = raw_exchange(lb->port(), "  GET   " + ok_query("first") +
                                                      "&code=a%2Bb+c%41&junk   HTTP/9.9 extra\n");
    EXPECT_EQ(answer, signin::response_bytes("200 OK", signin::success_page));
    auto code = result.get();
    ASSERT_TRUE(code) << code.error().text();
    // The second code parameter replaces `first`. In `a%2Bb+c%41` the escape %2B becomes a plus,
    // the bare plus a space and %41 an A. The extra spaces, the odd version and the bare newline
    // are tolerated too.
    EXPECT_EQ(*code, "a+b cA");
}

// The head is compared byte for byte, so a reordered or added header fails here. Its
// Content-Length is a literal: a change to the length of success_page means changing 294 in both
// places.
TEST(Loopback, ExactAnswerBytes) {
    std::string expected_head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: 294\r\n"
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n\r\n";
    EXPECT_EQ(signin::response_bytes("200 OK", signin::success_page),
              expected_head + std::string(signin::success_page));
    EXPECT_EQ(signin::failure_page.size(), 270u);
    EXPECT_EQ(signin::success_page.size(), 294u);
    EXPECT_TRUE(signin::success_page.ends_with("return to Mossbury\u2019s Lantern.</p>"));
    EXPECT_TRUE(signin::failure_page.starts_with(
        "<!doctype html><meta charset=utf-8><title>Mossbury\u2019s Lantern</title><body style=\""
        "background:#0b1416;color:#e88;"));
}

TEST(Loopback, ProviderOutcomes) {
    struct Case {
        std::string query;
        std::string text;
    };
    // An error parameter takes precedence: error=server_error with code=abc is a failure, and an
    // empty error still counts as one. Here access_denied has its own wording, while the other two
    // errors share a general text. An empty code is treated like an absent one.
    const Case cases[] = {
        {"/callback?error=access_denied&state=" + state + "&iss=" + issuer,
         "sign-in did not finish (access denied)"},
        {"/callback?error=server_error&code=abc&state=" + state + "&iss=" + issuer,
         "sign-in did not finish (sign_in_failed)"},
        {"/callback?error=&state=" + state + "&iss=" + issuer,
         "sign-in did not finish (sign_in_failed)"},
        {"/callback?code=&state=" + state + "&iss=" + issuer, "sign-in did not finish (no code)"},
        {"/callback?state=" + state + "&iss=" + issuer, "sign-in did not finish (no code)"},
    };
    for (const auto& c : cases) {
        auto lb = Loopback::bind();
        ASSERT_TRUE(lb);
        auto result = start(*lb);
        EXPECT_EQ(raw_exchange(lb->port(), get(c.query)),
                  signin::response_bytes("200 OK", signin::failure_page));
        auto r = result.get();
        ASSERT_FALSE(r) << c.query;
        EXPECT_EQ(r.error().kind, SignInError::Kind::Provider);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(Loopback, TimesOutWithoutConnections) {
    auto lb = Loopback::bind();
    ASSERT_TRUE(lb);
    auto t0 = std::chrono::steady_clock::now();
    auto r = lb->wait(state, issuer, 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sign-in timed out; try again");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 600ms);
}

namespace {

// A client that sends `text` one byte a second until stopped, as a stalled or hostile local
// process might.
class Trickler {
public:
    // The connection is made before the constructor returns, and the thread starts once all
    // members are built. If connecting failed, fd_ is -1 and the thread returns without sending.
    Trickler(std::uint16_t port, std::string text) : fd_(connect_to(port)) {
        thread_ = std::thread([this, text = std::move(text)] {
            std::unique_lock guard(lock_);
            for (char ch : text) {
                if (stop_ || fd_ < 0)
                    return;
                (void)::send(fd_, &ch, 1, MSG_NOSIGNAL);
                // Waiting releases the lock, so the destructor can set stop_; the predicate then
                // ends the wait at once, not after the full second.
                if (wake_.wait_for(guard, 1s, [&] { return stop_; }))
                    return;
            }
        });
    }
    // stop_ is set under the lock so that the wake-up cannot be missed, and the thread is joined
    // before the close because it may still be using the descriptor.
    ~Trickler() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Owns the connections a case opens. The destructor body closes the plain descriptors, skipping
// the -1 of a failed connect; the tricklers then stop as their vector is destroyed.
struct Strays {
    std::vector<int> fds;
    std::vector<std::unique_ptr<Trickler>> tricklers;
    ~Strays() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

} // namespace

TEST(Loopback, StrayConnectionsDoNotHoldUpTheRedirect) {
    struct Case {
        std::string name;
        std::function<void(std::uint16_t, Strays&)> open;
    };
    const std::vector<Case> cases = {
        {"an idle connection",
         [](std::uint16_t port, Strays& s) { s.fds.push_back(connect_to(port)); }},
        {"a byte a second",
         [](std::uint16_t port, Strays& s) {
             s.tricklers.push_back(std::make_unique<Trickler>(port, get(ok_query("slow"))));
         }},
        {"a line that is not UTF-8",
         [](std::uint16_t port, Strays& s) {
             int fd = connect_to(port);
             const std::string line = "GET /callback?\xff HTTP/1.1\r\n";
             (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
             s.fds.push_back(fd);
         }},
        {"a reset",
         [](std::uint16_t port, Strays&) {
             int fd = connect_to(port);
             (void)::send(fd, "GET /cal", 8, MSG_NOSIGNAL);
             // A linger time of zero makes close() send a reset, here in the middle of the request
             // line. The descriptor is already closed, so it is not added to the strays.
             linger l{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
             ::close(fd);
         }},
        {"50 idle connections",
         [](std::uint16_t port, Strays& s) {
             for (int i = 0; i < 50; ++i)
                 s.fds.push_back(connect_to(port));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lb = Loopback::bind();
        ASSERT_TRUE(lb);
        auto result = start(*lb);
        Strays strays;
        c.open(lb->port(), strays);
        // Without this a failed connect would let the case pass with no stray in place.
        for (int fd : strays.fds)
            ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(300ms); // the strays are taken up and being read
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(raw_exchange(lb->port(), get(ok_query("real"))),
                  signin::response_bytes("200 OK", signin::success_page));
        // Answer and result must both arrive within a second of t0. start() gives reads 5 s by
        // default, so a receiver that let a silent stray run out before serving the next
        // connection would miss this bound.
        ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        auto r = result.get();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, "real");
    }
}

namespace {

// A local process besieging the receiver: more connections than it serves at once, each sending
// a matching redirect a byte every 4.9 s (just inside the read budget), then a stream of fresh
// connections that never send anything. Bounded in count and time; stops by itself.
class Siege {
public:
    // More than are served at once, yet few enough to connect while the listen queue has room
    // even where the receiver has stopped accepting.
    static constexpr int tricklers = 140;
    static constexpr int fresh_limit = 8000;

    explicit Siege(std::uint16_t port) : port_(port) {
        thread_ = std::thread([this] { run(); });
    }
    ~Siege() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Waits until the fresh stream alone has opened `count` connections.
    bool wait_for_fresh(int count, std::chrono::milliseconds within) {
        std::unique_lock guard(lock_);
        return wake_.wait_for(guard, within, [&] { return fresh_ >= count; });
    }

private:
    // Opens the slow connections first, one after another with one byte sent on each, then the
    // fresh stream. The lock is taken for the second stage only and is held except inside the wait
    // that ends each round; that wait is what lets wait_for_fresh() and the destructor in.
    void run() {
        const std::string request = get(ok_query("slow"));
        std::vector<int> slow;
        std::deque<int> fresh;
        for (int i = 0; i < tricklers; ++i) {
            int fd = connect_to(port_);
            if (fd >= 0)
                (void)::send(fd, request.data(), 1, MSG_NOSIGNAL);
            slow.push_back(fd);
        }
        const auto start = std::chrono::steady_clock::now();
        auto next_byte = start + 4900ms;
        // The first byte went out on connecting. With another due every 4.9 s and the loop limited
        // to 15 s, at most three follow (at 4.9, 9.8 and 14.7 s), so no slow request is completed.
        std::size_t sent = 1;
        std::unique_lock guard(lock_);
        while (!stop_ && fresh_ < fresh_limit && std::chrono::steady_clock::now() - start < 15s) {
            // Non-blocking, so that connect() returns at once even when the listen queue is full.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port_);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fresh.push_back(fd);
            if (fresh.size() > 1024) { // keep this process's descriptors bounded
                ::close(fresh.front());
                fresh.pop_front();
            }
            ++fresh_;
            wake_.notify_all();
            if (std::chrono::steady_clock::now() >= next_byte && sent < request.size()) {
                for (int s : slow)
                    (void)::send(s, request.data() + sent, 1, MSG_NOSIGNAL);
                ++sent;
                next_byte += 4900ms;
            }
            wake_.wait_for(guard, 1ms, [&] { return stop_; });
        }
        guard.unlock();
        for (int fd : slow)
            if (fd >= 0)
                ::close(fd);
        for (int fd : fresh)
            ::close(fd);
    }

    std::uint16_t port_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    int fresh_ = 0;
    std::thread thread_;
};

// The connections the receiver holds open in this process: sockets on the listener's port other
// than the listener itself.
int held_connections(std::uint16_t port) {
    // The clients live in this process too, but they have the listener's port as their peer port,
    // not their local one, so they are not counted. Connections still queued in the kernel have no
    // descriptor yet.
    int held = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local, peer_len = sizeof peer;
        // getsockname() fails for descriptors that are not sockets, such as the one that lists the
        // directory, and getpeername() fails for the listener, which has no peer.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
            ++held;
    }
    return held;
}

} // namespace

TEST(Loopback, ASiegeOfSlowAndSilentConnectionsDoesNotHoldOffTheRedirect) {
    struct Case {
        std::string name;
        std::chrono::milliseconds pause; // between connecting and sending the request
    };
    const Case cases[] = {
        {"the request sent at once", 0ms},
        // Like a browser's speculative connection used a moment later: while it is silent the
        // stream of fresh connections goes on, and it must not be the one closed to make room.
        {"the request sent a moment after connecting", 30ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lb = Loopback::bind();
        ASSERT_TRUE(lb);
        auto result = start(*lb);
        std::chrono::duration<double> took{};
        std::string answer;
        {
            // The inner scope stops the siege and joins its thread before the result is judged.
            // The wait below ensures that at least 140 + 512 = 652 connections have been tried
            // before the redirect is sent.
            Siege siege(lb->port());
            // Well past the number of connections served at once, and still coming.
            ASSERT_TRUE(siege.wait_for_fresh(512, 5s));
            EXPECT_LE(held_connections(lb->port()), 128); // room is made, not descriptors spent
            auto t0 = std::chrono::steady_clock::now();
            answer = raw_exchange(lb->port(), get(ok_query("real")), 3s, c.pause);
            took = std::chrono::steady_clock::now() - t0;
        }
        std::printf("%s: redirect %s under siege after %.4f s\n", c.name.c_str(),
                    answer.empty() ? "not answered" : "answered", took.count());
        EXPECT_EQ(answer, signin::response_bytes("200 OK", signin::success_page));
        EXPECT_LT(took, 3s);
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        auto r = result.get();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, "real");
    }
}

TEST(Loopback, FailedConnectionsAreClosedAndTheWaitGoesOn) {
    auto lb = Loopback::bind();
    ASSERT_TRUE(lb);
    auto result = start(*lb, 10s, 400ms);
    // A line that is not UTF-8 gets no answer; a silent connection is dropped when its budget
    // ends. Both are closed well before the client gives up.
    for (const std::string request : {"GET /\xff HTTP/1.1\r\n", ""}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(raw_exchange(lb->port(), request, 3s), "");
        // The limit of 2 s lies between the 400 ms read budget and the client's 3 s, so passing
        // means that the receiver closed the connection, not that the client gave up.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << request;
    }
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    // The wait still answers other requests and ends with the redirect.
    EXPECT_EQ(raw_exchange(lb->port(), get("/favicon.ico")),
              signin::response_bytes("404 Not Found", ""));
    raw_exchange(lb->port(), get(ok_query("after")));
    auto r = result.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "after");
}

TEST(Loopback, ASlowClientDoesNotOutlastTheDeadline) {
    auto lb = Loopback::bind();
    ASSERT_TRUE(lb);
    auto t0 = std::chrono::steady_clock::now();
    auto result = start(*lb, 1s);
    // The read budget is 5 s here, longer than the whole wait, so it is the 1 s deadline that has
    // to cut off the unfinished request.
    Trickler slow(lb->port(), get(ok_query("slow")));
    auto r = result.get();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sign-in timed out; try again");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms);
}

TEST(Loopback, LongRequestLineIsCut) {
    {
        auto lb = Loopback::bind();
        ASSERT_TRUE(lb);
        auto result = start(*lb);
        // The code comes last, so that the cut falls inside it and shows in its length: the prefix
        // is 65 bytes, which leaves 8192 - 65 = 8127. The line has neither a version nor a line
        // end.
        std::string prefix = "GET /callback?state=" + state + "&iss=" + issuer + "&code=";
        std::string line = prefix + std::string(10'000 - prefix.size(), 'c');
        raw_exchange(lb->port(), line);
        auto r = result.get();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->size(), 8192 - prefix.size());
    }
    {
        auto lb = Loopback::bind();
        ASSERT_TRUE(lb);
        auto result = start(*lb);
        // The literal start is 16 bytes and the filler 8175, together 8191. The first byte of the
        // two-byte character is therefore number 8192, and the second falls beyond the cut.
        std::string line = "GET /callback?x=" + std::string(8192 - 17, 'a') + "\xC3\xA9 rest\r\n";
        ASSERT_EQ(line.substr(0, 8192).back(), '\xC3');
        // The cut line is not UTF-8: no answer, and the wait goes on.
        EXPECT_EQ(raw_exchange(lb->port(), line), "");
        EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
        raw_exchange(lb->port(), get(ok_query("next")));
        auto r = result.get();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, "next");
    }
}

// The receiver runs in this process, so a SIGPIPE from its write to a closed connection would by
// default end the test program. MSG_NOSIGNAL below covers only the client's own send.
TEST(Loopback, AVanishedBrowserIsForgottenNotASignal) {
    auto lb = Loopback::bind();
    ASSERT_TRUE(lb);
    auto result = start(*lb);
    int fd = connect_to(lb->port());
    ASSERT_GE(fd, 0);
    std::string req = get("/favicon.ico");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    linger l{1, 0}; // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    // Whether the answer went out before the reset or its write failed, the connection is
    // forgotten and the process is never killed; a proper redirect still ends the wait.
    std::this_thread::sleep_for(200ms);
    raw_exchange(lb->port(), get(ok_query("late")));
    auto r = result.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "late");
}

TEST(SignInDecode, PercentDecodeAndQuery) {
    struct Case {
        std::string in, out;
    };
    // An escape that is incomplete or has a non-hex digit stays as written. Decoded bytes that are
    // not UTF-8 turn into U+FFFD: the cut-off sequence E2 82 gives one, the surrogate ED A0 80
    // gives three, one for each byte.
    const Case cases[] = {
        {"%2B", "+"},
        {"+", " "},
        {"%41", "A"},
        {"a%", "a%"},
        {"%4", "%4"},
        {"%4g1", "%4g1"},
        {"%FF", "\uFFFD"},
        {"%C3%A9", "\u00e9"},
        {"%E2%82", "\uFFFD"},
        {"%F0%9F%98%80", "\U0001F600"},
        {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signin::percent_decode(c.in), c.out) << c.in;

    // Empty pieces and pieces without `=` are dropped, the split is at the first `=`, and names
    // are decoded like values. Both values of `a` are returned in order, so choosing between them
    // is left to the user of the list.
    auto q = signin::callback_query("a=1&&b&=e&c=x=y&a=2&%41=%42");
    std::vector<std::pair<std::string, std::string>> want = {
        {"a", "1"}, {"", "e"}, {"c", "x=y"}, {"a", "2"}, {"A", "B"}};
    EXPECT_EQ(q, want);
    EXPECT_TRUE(signin::callback_query("").empty());
}

TEST(Loopback, ListenerIsLoopbackOnlyAndCloseOnExec) {
    auto lb = Loopback::bind();
    ASSERT_TRUE(lb);
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            continue;
        if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != lb->port())
            continue;
        ++found;
        EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC); // the game must not inherit it
    }
    // Zero would mean that the checks in the loop had never run.
    EXPECT_EQ(found, 1);
}
