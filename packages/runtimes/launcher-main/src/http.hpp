#pragma once
// The one blocking HTTPS client set-up of the launcher (libcurl). Each caller states its own
// limits; what every client shares is fixed here: HTTPS only, redirects never followed, no
// signals (a broken connection cannot raise SIGPIPE), the body size limit enforced while the body
// arrives (with or without a length header), loopback addresses never sent through a proxy.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Sent when present (an empty body is sent with "Content-Length: 0").
    std::optional<std::string> body;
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

// application/x-www-form-urlencoded: every byte but unreserved ones percent-encoded.
std::string form_encode(std::string_view value);
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// True when the text can go into a header value: no CR, LF or NUL.
bool header_safe(std::string_view value);

} // namespace quorvane_launcher::http
