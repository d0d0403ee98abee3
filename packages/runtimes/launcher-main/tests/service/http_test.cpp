// The shared HTTPS client against the test service: connections reused across calls and
// threads, many exchanges at once each with its own limits, and pooled connections that the
// service closed or that a started program could inherit.
#include "api.hpp"
#include "http.hpp"

#include "lantern_testing/test_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::LoggedRequest;
using lantern_testing::Reply;
using lantern_testing::TestService;

namespace {

struct HttpFixture : ::testing::Test {
    TestService service;
    Api api{service.endpoint()};
    TestService::Issued tokens = service.issue_tokens();

    http::Request get(const std::string& path) const {
        http::Request r;
        r.url = service.base() + path;
        return r;
    }
    http::Options options() const {
        http::Options o;
        o.ca_file = service.ca_file();
        return o;
    }
};

// Our own end of every open connection to `port`.
std::vector<int> client_sockets(int port) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            out.push_back(fd);
    }
    return out;
}

int port_of(const std::string& base) {
    return std::stoi(base.substr(base.rfind(':') + 1));
}

} // namespace

TEST_F(HttpFixture, CallsReuseTheirConnections) {
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(api.me(tokens.access));
    EXPECT_EQ(service.connections(), 1u);

    // Threads calling at once each get their answers; the pools they take keep their
    // connections for the next calls.
    std::atomic<int> ok{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 25; ++i)
                    ok += api.me(tokens.access).has_value();
            });
    }
    EXPECT_EQ(ok.load(), 200);
    EXPECT_LT(service.connections(), 40u);
}

TEST_F(HttpFixture, ParallelExchangesKeepTheirOwnLimitsAndFailures) {
    service.add_route([](const LoggedRequest& r) -> std::optional<Reply> {
        Reply reply;
        if (r.path == "/slow") {
            // 18 s in all, piece by piece, so the service notices the client leaving.
            reply.body = std::string(900, 's');
            reply.chunked = true;
            reply.chunk_size = 10;
            reply.chunk_delay = 200ms;
        } else if (r.path == "/big") {
            reply.filler = 5000;
        } else if (r.path == "/gone") {
            reply.status = 503;
        } else if (r.path.starts_with("/ok/")) {
            reply.body = r.path.substr(4);
        } else {
            return std::nullopt;
        }
        return reply;
    });
    std::vector<std::string> paths = {"/slow", "/big", "/gone"};
    for (int i = 0; i < 30; ++i)
        paths.push_back("/ok/" + std::to_string(i));
    http::Options o = options();
    o.timeout = 2s;
    o.max_body = 1000;
    std::size_t next = 0;
    std::map<std::size_t, std::expected<http::Response, http::Failure>> got;
    const auto t0 = std::chrono::steady_clock::now();
    http::send_each(
        8,
        [&]() -> std::optional<http::Request> {
            if (next >= paths.size())
                return std::nullopt;
            return get(paths[next++]);
        },
        o,
        [&](std::size_t i, std::expected<http::Response, http::Failure> r) {
            EXPECT_FALSE(got.contains(i));
            got.emplace(i, std::move(r));
            return true;
        });
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(got.size(), paths.size());
    // The slow one ran out of its own time; it held up nothing but itself.
    ASSERT_FALSE(got.at(0));
    EXPECT_EQ(got.at(0).error().stage, http::Failure::Stage::Body);
    EXPECT_FALSE(got.at(0).error().too_large);
    EXPECT_LT(took, 10s);
    ASSERT_FALSE(got.at(1));
    EXPECT_TRUE(got.at(1).error().too_large);
    EXPECT_EQ(got.at(1).error().status, 200);
    ASSERT_TRUE(got.at(2));
    EXPECT_EQ(got.at(2)->status, 503);
    for (std::size_t i = 3; i < paths.size(); ++i) {
        ASSERT_TRUE(got.at(i)) << i;
        EXPECT_EQ(got.at(i)->body, std::to_string(i - 3));
    }
    // At most the asked width at once.
    EXPECT_LE(service.connections(), 8u + 1u); // the slow one's connection is not reused
}

// A request's sink takes the body of a 2xx answer piece by piece, announced or chunked, and
// nothing is kept; the size limit still counts what it took; an error answer's body is kept as
// usual; a piece it refuses fails the exchange once the headers have come.
TEST_F(HttpFixture, SinkTakesTheBodyOfASuccessfulAnswer) {
    const std::string body(300'000, 'b');
    struct Case {
        const char* what;
        Reply reply;
        std::size_t max_body;
        std::size_t refuse_after; // bytes the sink takes before it refuses
        bool ok;
        std::size_t sunk; // bytes the sink took
    };
    Reply chunked{200, body, "application/octet-stream"};
    chunked.chunked = true;
    chunked.chunk_size = 4096;
    const std::vector<Case> cases = {
        {"announced", Reply{200, body, "application/octet-stream"}, body.size(), SIZE_MAX, true,
         body.size()},
        {"chunked", chunked, body.size(), SIZE_MAX, true, body.size()},
        {"chunked, over the limit", chunked, 100'000, SIZE_MAX, false, 100'000},
        {"refused", Reply{200, body, "application/octet-stream"}, body.size(), 10'000, false,
         10'000},
        {"error answer", Reply{503, "{\"busy\":true}"}, body.size(), SIZE_MAX, true, 0},
    };
    for (const auto& c : cases) {
        service.clear_faults();
        service.fail("GET", "/file", c.reply);
        std::string sunk;
        http::Request req = get("/file");
        req.max_body = c.max_body;
        req.sink = [&](std::string_view piece) {
            if (sunk.size() >= c.refuse_after)
                return false;
            sunk.append(piece.substr(0, c.refuse_after - sunk.size()));
            return true;
        };
        auto res = http::send(req, options());
        EXPECT_EQ(res.has_value(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(res->body, c.reply.status == 503 ? c.reply.body : "") << c.what;
            EXPECT_EQ(sunk.size(), c.sunk) << c.what;
        } else {
            EXPECT_EQ(res.error().stage, http::Failure::Stage::Body) << c.what;
            EXPECT_LE(sunk.size(), c.sunk) << c.what;
        }
        EXPECT_EQ(sunk, body.substr(0, sunk.size())) << c.what;
    }
}

TEST_F(HttpFixture, FalseFromDoneAbandonsTheRest) {
    service.set_request_delay(20ms);
    std::size_t next = 0, heard = 0;
    http::send_each(
        4,
        [&]() -> std::optional<http::Request> {
            if (next >= 100)
                return std::nullopt;
            ++next;
            return get("/nothing");
        },
        options(), [&](std::size_t, std::expected<http::Response, http::Failure>) {
            return ++heard < 3;
        });
    EXPECT_EQ(heard, 3u);
    EXPECT_LE(next, 8u);
}

// A stop requested from another thread ends the exchanges at once, though every one of them is
// still receiving its body a byte at a time: nothing more starts and none is reported.
TEST_F(HttpFixture, StopRequestAbandonsRunningExchangesAtOnce) {
    service.add_route([](const LoggedRequest& r) -> std::optional<Reply> {
        if (r.path != "/trickle")
            return std::nullopt;
        Reply reply{200, std::string(100, 'x')};
        reply.chunked = true;
        reply.chunk_size = 1;
        reply.chunk_delay = 200ms; // 20 s for the whole body
        return reply;
    });
    std::stop_source source;
    std::atomic<std::size_t> started{0};
    std::size_t heard = 0;
    std::thread stopper([&] {
        while (started.load() < 4)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms); // the bodies are coming in
        source.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    http::send_each(
        4,
        [&]() -> std::optional<http::Request> {
            if (started.load() >= 50)
                return std::nullopt;
            ++started;
            return get("/trickle");
        },
        options(),
        [&](std::size_t, std::expected<http::Response, http::Failure>) {
            ++heard;
            return true;
        },
        source.get_token());
    const auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_EQ(heard, 0u);
    EXPECT_EQ(started.load(), 4u);
    EXPECT_LT(took, 5s);
}

// A GET whose pooled connection the service closed as the request went out is sent once more on
// a new connection; requests that change something always have a connection of their own.
TEST_F(HttpFixture, ClosedPooledConnectionsAndStateChangingRequests) {
    ASSERT_TRUE(api.me(tokens.access));
    ASSERT_EQ(service.connections(), 1u);
    std::atomic<int> drops{1};
    service.add_route([&](const LoggedRequest& r) -> std::optional<Reply> {
        if (r.path == "/v1/launcher/me" && drops-- > 0)
            service.drop_connections();
        return std::nullopt;
    });
    auto me = api.me(tokens.access);
    ASSERT_TRUE(me) << me.error().text();
    EXPECT_TRUE(me->has_value());
    EXPECT_EQ(service.connections(), 2u);
    EXPECT_EQ(service.requests_to("/v1/launcher/me").size(), 3u);

    // After a service-side close with nothing in flight, the next call just opens a connection.
    service.drop_connections();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(api.me(tokens.access));
    EXPECT_EQ(service.connections(), 3u);

    for (int i = 0; i < 3; ++i) {
        auto t = service.issue_tokens();
        ASSERT_TRUE(api.sign_out(t.access));
    }
    EXPECT_EQ(service.connections(), 6u);
}

TEST_F(HttpFixture, PooledConnectionsAreNotInheritedByStartedPrograms) {
    ASSERT_TRUE(api.me(tokens.access));
    auto fds = client_sockets(port_of(service.base()));
    ASSERT_FALSE(fds.empty()); // the connection stays open in the pool
    for (int fd : fds)
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}
