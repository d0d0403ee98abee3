#include "http.hpp"

#include <curl/curl.h>

#include "secret.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>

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

// Header lines may hold a token: wiped before they are freed.
struct ListDeleter {
    void operator()(curl_slist* l) const {
        for (curl_slist* n = l; n; n = n->next)
            wipe_bytes(n->data, std::strlen(n->data));
        curl_slist_free_all(l);
    }
};

struct Transfer {
    CURL* curl = nullptr;
    const Options* options = nullptr;
    std::size_t max_body = 0; // the options' limit, or the request's tighter one
    const BodySink* sink = nullptr; // the request's, when it has one
    std::uint64_t received = 0;     // of the body, kept or given to the sink
    Response response;
    bool headers_done = false;
    bool too_large = false;
    bool stopped = false; // the caller did not want the body
    bool refused = false; // the request's sink did not take a piece
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListDeleter> list;
    std::optional<Request> owned; // the request of a send_each exchange
    std::size_t number = 0;
    bool get = false;
    bool retried = false;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (curl)
            curl_easy_cleanup(curl);
        // The headers may hold an access token.
        if (owned) {
            for (auto& [k, v] : owned->headers)
                wipe_bytes(v.data(), v.size());
        }
    }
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
    const bool sinking = t->sink && t->response.status >= 200 && t->response.status <= 299;
    if (t->received == 0) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0) {
            if (static_cast<std::uint64_t>(announced) > t->max_body) {
                t->too_large = true;
                return CURL_WRITEFUNC_ERROR;
            }
            // Room for the whole body at once: grown piece by piece, a string would hold up to
            // twice its length, and copy it at each step.
            if (!sinking)
                t->response.body.reserve(static_cast<std::size_t>(announced));
        }
    }
    if (t->received + len > t->max_body) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->received += len;
    if (sinking) {
        if (!(*t->sink)(std::string_view(data, len))) {
            t->refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        t->response.body.append(data, len);
    }
    if (t->options->on_chunk)
        t->options->on_chunk(len, t->response);
    return len;
}

// Sockets of pooled connections outlive the call that opened them: a program this process
// starts must not inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// DNS answers and TLS sessions, shared by every connection pool of the process.
struct Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Share() {
        handle = curl_share_init();
        if (!handle)
            return;
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data,
                                                          curl_lock_access, void* user) {
            static_cast<Share*>(user)->locks[data].lock();
        });
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
            static_cast<Share*>(user)->locks[data].unlock();
        });
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
};

// A connection pool: one multi handle with its cache of open connections. A pool serves one
// thread at a time; libcurl does not support one connection cache used by several threads at
// once, so each thread that calls at the same time as another gets a pool of its own.
struct Engine {
    CURLM* multi = nullptr;
    Engine() {
        multi = curl_multi_init();
        if (!multi)
            return;
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(max_parallel));
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max_parallel + 4));
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    }
    ~Engine() {
        if (multi)
            curl_multi_cleanup(multi);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

class Pools {
public:
    // The most recently used pool first: its connections are the warmest.
    std::unique_ptr<Engine> take() {
        {
            std::lock_guard guard(lock_);
            if (!idle_.empty()) {
                auto e = std::move(idle_.back());
                idle_.pop_back();
                return e;
            }
        }
        auto e = std::make_unique<Engine>();
        return e->multi ? std::move(e) : nullptr;
    }
    void give_back(std::unique_ptr<Engine> e) {
        std::lock_guard guard(lock_);
        if (idle_.size() < kept_idle)
            idle_.push_back(std::move(e));
    }
    Share& share() { return share_; }

private:
    static constexpr std::size_t kept_idle = 4;
    std::mutex lock_;
    std::vector<std::unique_ptr<Engine>> idle_;
    Share share_;
};

// Never destroyed: a thread may still be in a call while the process exits.
Pools& pools() {
    static Pools* p = [] {
        global_init();
        return new Pools;
    }();
    return *p;
}

// Makes `t` ready to be added to a multi handle; leaves its handle null when libcurl has no
// memory for one. `request` must outlive the transfer: libcurl reads the body from it.
void prepare(Transfer& t, const Request& request, const Options& options) {
    t.curl = curl_easy_init();
    if (!t.curl)
        return;
    CURL* c = t.curl;
    t.options = &options;
    t.max_body = std::min(options.max_body, request.max_body.value_or(options.max_body));
    if (request.sink)
        t.sink = &request.sink;

    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(t.list.get(), line.c_str());
        if (next) {
            (void)t.list.release();
            t.list.reset(next);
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
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.list.get());
    curl_easy_setopt(c, CURLOPT_SHARE, pools().share().handle);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for a connection being opened to learn whether it multiplexes, rather than opening
    // another beside it.
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    if (options.user_agent)
        curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.ca_file)
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    if (loopback_url(request.url))
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

    t.get = request.method == "GET";
    // A request that changes something at the service goes out on a connection of its own, as
    // it always did: on a pooled connection that died meanwhile it could not be sent again
    // safely.
    if (!t.get)
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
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
}

std::expected<Response, Failure> finish(Transfer& t, CURLcode rc) {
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
        f.message = "response body is larger than " + std::to_string(t.max_body) + " bytes";
    } else if (t.refused) {
        f.message = "the body could not be kept";
    } else if (t.errbuf[0]) {
        f.message = t.errbuf;
    } else {
        f.message = curl_easy_strerror(rc);
    }
    return std::unexpected(std::move(f));
}

// A GET that failed on a pooled connection before anything came back: the service may have
// closed that connection as it went out (an idle time-out). It is sent once more, on a new one.
bool retry_on_new_connection(Transfer& t, CURLcode rc) {
    if (!t.get || t.retried || t.headers_done || t.response.status != 0)
        return false;
    if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING)
        return false;
    long opened = 0;
    if (curl_easy_getinfo(t.curl, CURLINFO_NUM_CONNECTS, &opened) != CURLE_OK || opened != 0)
        return false;
    t.retried = true;
    t.errbuf[0] = '\0';
    t.response = Response{};
    t.received = 0;
    curl_easy_setopt(t.curl, CURLOPT_FRESH_CONNECT, 1L);
    return true;
}

Failure out_of_memory() {
    return Failure{Failure::Stage::Request, 0, false, "out of memory"};
}

// Drives the transfers that `start` hands out on `engine`, at most `parallel` at once, until
// `start` has no more and every transfer has ended, `done` returns false, or `stop` is requested.
void drive(Engine& engine, std::size_t parallel,
           const std::function<std::optional<std::unique_ptr<Transfer>>()>& start,
           const std::function<bool(Transfer&, std::expected<Response, Failure>)>& done,
           std::stop_token stop = {}) {
    // A stop must not wait for the next transfer to end or for the poll's own time-out.
    std::stop_callback wake(stop, [&engine] { curl_multi_wakeup(engine.multi); });
    std::vector<std::unique_ptr<Transfer>> running;
    bool more = true;
    auto abandon = [&] {
        for (auto& t : running)
            curl_multi_remove_handle(engine.multi, t->curl);
        running.clear();
    };
    // False when `done` asked to stop, or a stop was requested.
    auto fill = [&] {
        while (more && running.size() < parallel) {
            if (stop.stop_requested())
                return false;
            auto next = start();
            if (!next) {
                more = false;
                break;
            }
            std::unique_ptr<Transfer> t = std::move(*next);
            if (!t->curl || curl_multi_add_handle(engine.multi, t->curl) != CURLM_OK) {
                if (!done(*t, std::unexpected(out_of_memory())))
                    return false;
                continue;
            }
            running.push_back(std::move(t));
        }
        return true;
    };
    if (!fill())
        return abandon();
    while (!running.empty()) {
        if (stop.stop_requested())
            return abandon();
        int active = 0;
        if (curl_multi_perform(engine.multi, &active) != CURLM_OK) {
            // The multi handle itself failed: every transfer ends with its own error.
            for (auto& t : running) {
                curl_multi_remove_handle(engine.multi, t->curl);
                (void)done(*t, std::unexpected(out_of_memory()));
            }
            running.clear();
            return;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(engine.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            CURL* easy = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            auto it = std::find_if(running.begin(), running.end(),
                                   [&](const auto& t) { return t->curl == easy; });
            if (it == running.end())
                continue;
            curl_multi_remove_handle(engine.multi, easy);
            if (retry_on_new_connection(**it, rc) &&
                curl_multi_add_handle(engine.multi, easy) == CURLM_OK)
                continue;
            std::unique_ptr<Transfer> t = std::move(*it);
            running.erase(it);
            auto result = finish(*t, rc);
            if (!done(*t, std::move(result)) || !fill())
                return abandon();
        }
        if (running.empty())
            break;
        curl_multi_poll(engine.multi, nullptr, 0, 1000, nullptr);
    }
}

// A pool for the calling thread; given back when the call ends.
struct Borrowed {
    std::unique_ptr<Engine> engine = pools().take();
    ~Borrowed() {
        if (engine)
            pools().give_back(std::move(engine));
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
    Borrowed pool;
    if (!pool.engine)
        return std::unexpected(out_of_memory());
    std::optional<std::expected<Response, Failure>> out;
    bool started = false;
    drive(
        *pool.engine, 1,
        [&]() -> std::optional<std::unique_ptr<Transfer>> {
            if (std::exchange(started, true))
                return std::nullopt;
            auto t = std::make_unique<Transfer>();
            prepare(*t, request, options);
            return t;
        },
        [&](Transfer&, std::expected<Response, Failure> result) {
            out = std::move(result);
            return true;
        });
    if (!out)
        return std::unexpected(out_of_memory());
    return std::move(*out);
}

void send_each(std::size_t parallel, const std::function<std::optional<Request>()>& next,
               const Options& options,
               const std::function<bool(std::size_t, std::expected<Response, Failure>)>& done,
               std::stop_token stop) {
    Borrowed pool;
    std::size_t numbered = 0;
    if (!pool.engine) {
        while (!stop.stop_requested()) {
            auto request = next();
            if (!request)
                return;
            if (!done(numbered++, std::unexpected(out_of_memory())))
                return;
        }
        return;
    }
    drive(
        *pool.engine, std::clamp<std::size_t>(parallel, 1, max_parallel),
        [&]() -> std::optional<std::unique_ptr<Transfer>> {
            auto request = next();
            if (!request)
                return std::nullopt;
            auto t = std::make_unique<Transfer>();
            t->owned = std::move(*request);
            prepare(*t, *t->owned, options);
            t->number = numbered++;
            return t;
        },
        [&](Transfer& t, std::expected<Response, Failure> result) {
            return done(t.number, std::move(result));
        },
        stop);
}

} // namespace quorvane_launcher::http
