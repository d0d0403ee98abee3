#pragma once
// The one blocking HTTPS client of the launcher (libcurl), shared by every call of the process.
// Each caller states its own limits; what every call shares is fixed here: HTTPS only (HTTP/2
// where the service offers it), redirects never followed, no signals (a broken connection cannot
// raise SIGPIPE), the body size limit enforced while the body arrives (with or without a length
// header), loopback addresses never sent through a proxy, and pooled connections: a thread takes
// one of the client's connection pools for its call and gives it back afterwards, so the calls of
// one thread reuse their connections, and DNS answers and TLS sessions are shared by all.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_launcher::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where the service lives and which certificate authorities the client trusts: the system's
// store, or only the given CA file (tests run their own service with a CA made at test time).
struct Endpoint {
    std::string base; // absolute HTTPS URL without a trailing "/"
    std::optional<std::filesystem::path> ca_file;
};

// Takes the pieces of an answer's body as they arrive; false stops the exchange.
using BodySink = std::function<bool(std::string_view piece)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Sent when present (an empty body is sent with "Content-Length: 0").
    std::optional<std::string> body;
    // A tighter body limit than Options::max_body for this exchange alone (one of many sent
    // with the same options, whose expected size is known).
    std::optional<std::size_t> max_body;
    // When set, the body of a 2xx answer goes to it piece by piece instead of into
    // Response::body (the size limit still counts every piece). A piece it refuses ends the
    // exchange as a Failure of Stage::Body; the sink knows why.
    BodySink sink;
};

struct Response;

struct Options {
    std::chrono::milliseconds timeout{60'000}; // whole exchange, body included
    std::size_t max_body = 10 * 1024 * 1024;
    std::optional<std::string> user_agent; // none: libcurl sends no User-Agent header
    std::optional<std::filesystem::path> ca_file;
    bool read_body = true; // false: the body is discarded unread
    // Called for each piece of the body as it arrives (after it was kept), with its length and
    // the response's status and headers.
    std::function<void(std::size_t length, const Response& head)> on_chunk;
};

struct Response {
    long status = 0;
    Headers headers; // names in lower case, in the order received
    std::string body;

    // The first value of a header (name in lower case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Failure {
    enum class Stage {
        Request, // nothing usable arrived: connection, TLS, time-out before the status
        Body,    // the status and headers arrived, the body failed or was too long
    };
    Stage stage = Stage::Request;
    long status = 0;        // for Stage::Body: the status that was received
    bool too_large = false; // the body went over Options::max_body
    std::string message;    // the client's own description
};

std::expected<Response, Failure> send(const Request& request, const Options& options);

// How many exchanges send_each runs at once at the most.
inline constexpr std::size_t max_parallel = 16;

// Runs many exchanges at once on one connection pool, up to `parallel` (at most max_parallel) at
// a time. `next` gives the request to start next, or none when there is none to start now; `done`
// hears each exchange as it ends, on the calling thread and in order of completion, with its
// number (from 0, in the order `next` gave the requests). False from `done` abandons the
// exchanges still running. Every exchange keeps `options` for itself: its own time-out, counted
// from its own start, its size limit (or its request's tighter one) and its failure. A stop
// requested through `stop` (from any thread) wakes the exchanges' wait at once: nothing more
// starts, those running are abandoned and `done` hears none of them.
void send_each(std::size_t parallel, const std::function<std::optional<Request>()>& next,
               const Options& options,
               const std::function<bool(std::size_t, std::expected<Response, Failure>)>& done,
               std::stop_token stop = {});

// application/x-www-form-urlencoded: every byte but unreserved ones percent-encoded.
std::string form_encode(std::string_view value);
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// True when the text can go into a header value: no CR, LF or NUL.
bool header_safe(std::string_view value);

} // namespace quorvane_launcher::http
