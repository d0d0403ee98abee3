#include "http.hpp"

#include "secret.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvane_launcher::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Loopback hosts never go through a proxy; other hosts keep the user's proxy settings.
bool loopback_url(std::string_view url) {
    for (std::string_view host : {"https://127.0.0.1", "https://localhost", "https://[::1]"}) {
        if (url.starts_with(host) &&
            (url.size() == host.size() || url[host.size()] == ':' || url[host.size()] == '/'))
            return true;
    }
    return false;
}

struct Transfer {
    CURL* curl = nullptr;
    const Options* options = nullptr;
    Response response;
    bool headers_done = false;
    bool too_large = false;
    bool stopped = false; // the caller did not want the body
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response head (after an interim 1xx one): start over.
        t->response.headers.clear();
        t->headers_done = false;
        auto sp = line.find(' ');
        long status = 0;
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1;
                 i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                status = status * 10 + (line[i] - '0');
        }
        t->response.status = status;
        return size * n;
    }
    if (trim(line).empty()) {
        if (t->response.status >= 200)
            t->headers_done = true;
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (!t->options->read_body) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->response.body.empty()) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) > t->options->max_body) {
            t->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (t->response.body.size() + len > t->options->max_body) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, len);
    if (t->options->on_chunk)
        t->options->on_chunk(len, t->response);
    return len;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Header lines may hold a token: wiped before they are freed.
struct ListDeleter {
    void operator()(curl_slist* l) const {
        for (curl_slist* n = l; n; n = n->next)
            wipe_bytes(n->data, std::strlen(n->data));
        curl_slist_free_all(l);
    }
};

} // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name)
            return std::string_view(v);
    return std::nullopt;
}

bool header_safe(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string form_encode(std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty())
            out.push_back('&');
        out += form_encode(k);
        out.push_back('=');
        out += form_encode(v);
    }
    return out;
}

std::expected<Response, Failure> send(const Request& request, const Options& options) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        return std::unexpected(Failure{Failure::Stage::Request, 0, false, "out of memory"});
    CURL* c = handle.get();
    Transfer t;
    t.curl = c;
    t.options = &options;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
    };
    bool has_type = false;
    for (const auto& [k, v] : request.headers) {
        if (lower(k) == "content-type")
            has_type = true;
        std::string line; // sized once, so no partial copy is freed on the way
        line.reserve(k.size() + 2 + v.size());
        line.append(k).append(": ").append(v);
        add(line);
        wipe_bytes(line.data(), line.size());
    }
    // No implicit form content type on a bare POST, and no 100-continue round trip.
    if (!has_type)
        add("Content-Type:");
    add("Expect:");

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (options.user_agent)
        curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.ca_file)
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    if (loopback_url(request.url))
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK || (t.stopped && t.headers_done)) {
        if (t.stopped)
            t.response.body.clear();
        return std::move(t.response);
    }
    Failure f;
    f.stage = t.headers_done ? Failure::Stage::Body : Failure::Stage::Request;
    f.status = t.headers_done ? t.response.status : 0;
    f.too_large = t.too_large;
    if (t.too_large) {
        f.message = "response body is larger than " + std::to_string(options.max_body) + " bytes";
    } else if (errbuf[0]) {
        f.message = errbuf;
    } else {
        f.message = curl_easy_strerror(rc);
    }
    return std::unexpected(std::move(f));
}

} // namespace quorvane_launcher::http
