/*
 * Turns service calls into authorised HTTP exchanges, and their answers into typed records or an
 * ApiError. Single calls go through `call`, which builds the request, sends it, wipes the token's
 * copy and hands the result to `reply`, where transport failures and error statuses are sorted.
 * Batch downloads bypass `call`: they feed `request` to http::send_each and pass each result
 * through the same `reply` and `file_of`, so both routes report failures alike. The from_json
 * functions parse reply bodies, while the write functions and `pretty_json` produce JSON text.
 */
#include "api.hpp"

#include "config.hpp"
#include "secret.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvane_launcher {

namespace json = qv_core::json;

namespace {

constexpr std::string_view product = config::product_name;

// Appends `v` at the current position: the caller has already indented the first line, and `depth`
// only places the inner lines and the closing bracket. An object holding "a" with the array [1]
// gives the key at 2 spaces, the 1 at 4, the "]" at 2 and the "}" at 0. It recurses once per
// nesting level.
void pretty(std::string& out, const json::Value& v, int depth) {
    auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
    switch (v.kind) {
    case json::Kind::Null:
        out += "null";
        break;
    case json::Kind::Bool:
        out += v.boolean ? "true" : "false";
        break;
    case json::Kind::Number:
        // The number's stored text is copied as it is, so no digits are lost to a conversion.
        out += v.text;
        break;
    case json::Kind::String:
        json::append_quoted(out, v.text);
        break;
    case json::Kind::Array:
        // Without this case an empty array would come out as two lines, a bracket on each.
        if (v.items.empty()) {
            out += "[]";
            break;
        }
        out += "[\n";
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            indent(depth + 1);
            pretty(out, v.items[i], depth + 1);
            out += i + 1 < v.items.size() ? ",\n" : "\n";
        }
        indent(depth);
        out += "]";
        break;
    case json::Kind::Object:
        if (v.members.empty()) {
            out += "{}";
            break;
        }
        out += "{\n";
        for (std::size_t i = 0; i < v.members.size(); ++i) {
            indent(depth + 1);
            json::append_quoted(out, v.members[i].first);
            out += ": ";
            pretty(out, v.members[i].second, depth + 1);
            out += i + 1 < v.members.size() ? ",\n" : "\n";
        }
        indent(depth);
        out += "}";
        break;
    }
}

} // namespace

std::string ApiError::text() const {
    switch (kind) {
    case Kind::Network:
        return fmt::format("could not reach {} ({})", product, detail);
    case Kind::Status:
        if (status == 401)
            return "sign in to continue";
        return fmt::format("{} answered with HTTP {}", product, status);
    case Kind::Unexpected:
        return fmt::format("{} sent something unexpected ({})", product, detail);
    }
    // Reached only when `kind` holds none of the enumerators; the cases above all return.
    return detail;
}

json::Result<User> User::from_json(const json::Value& v) {
    return json::read_record<User>(
        v, "struct User", {.min = 3, .max = 3}, [](json::Record& rec, User& u) {
            u.id = rec.required<std::string>("id");
            u.name = rec.required<std::string>("name");
            u.image = rec.with_default<std::optional<std::string>>("image", std::nullopt);
        });
}

// The image key is written even when there is no image, as null, so the object has the same three
// keys for every user.
void User::write(json::Writer& w) const {
    w.begin_object().key("id").string(id).key("name").string(name).key("image");
    if (image)
        w.string(*image);
    else
        w.null();
    w.end_object();
}

json::Result<Account> Account::from_json(const json::Value& v) {
    return json::read_record<Account>(v, "struct Account", {.min = 2, .max = 3},
                                      [](json::Record& rec, Account& a) {
                                          a.user = rec.required<User>("user");
                                          a.tier = rec.required<Tier>("tier");
                                          a.beta = rec.with_default<bool>("beta", false);
                                      });
}

void Account::write(json::Writer& w) const {
    w.begin_object().key("user");
    user.write(w);
    w.key("tier").string(tier_name(tier)).key("beta").boolean(beta).end_object();
}

std::string Account::to_json() const {
    json::Writer w;
    write(w);
    return w.take();
}

json::Result<Delivery> Delivery::from_json(const json::Value& v) {
    if (auto single = qv_release::ReleaseManifest::from_json(v))
        return Delivery{std::move(*single)};
    // All five fields are read before the error is looked at once; a failure in any of them
    // rejects the whole split form.
    auto rec = json::Record::of(v, "struct Split");
    if (rec) {
        Split s;
        s.core = rec->required<qv_release::ReleaseManifest>("core");
        s.guides = rec->required<qv_release::ReleaseManifest>("guides");
        s.minimum = rec->required<std::uint32_t>("minimum");
        s.maximum = rec->required<std::uint32_t>("maximum");
        s.format = rec->required<std::uint32_t>("format");
        if (!rec->error())
            return Delivery{std::move(s)};
    }
    // The reasons of the two attempts are not reported.
    return std::unexpected(json::Error{std::string(delivery_mismatch)});
}

namespace {
// What is read at most of the answer for a file of `bytes` bytes: a server that sends more is
// stopped there, so parallel downloads hold no more than their release says.
std::size_t blob_cap(std::uint64_t bytes) {
    // The minimum is taken in 64 bits before narrowing, so a huge size cannot wrap to a small one.
    // A size of 1,000 gives 1,000; 300,000,000 gives 268,435,456.
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, blob_limit));
}

// A revision header: exactly 40 ASCII hex digits, kept as sent.
std::optional<std::string> revision(const http::Response& r, std::string_view name) {
    // A missing or malformed header gives none rather than an error, so it never fails the
    // manifest that came with it.
    auto v = r.header(name);
    if (!v || v->size() != 40)
        return std::nullopt;
    for (char c : *v)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return std::string(*v);
}
} // namespace

std::string_view platform_name() {
    return LANTERN_PLATFORM;
}

std::string pretty_json(const json::Value& v) {
    std::string out;
    pretty(out, v, 0);
    return out;
}

Api::Api(http::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

Api Api::built_in() {
    return Api(http::Endpoint{config::api_base(), config::ca_file()});
}

std::expected<http::Request, ApiError> Api::request(std::string method, std::string_view path,
                                                    std::string_view token,
                                                    std::optional<std::string> body,
                                                    std::optional<std::string> content_type) const {
    // Checked before the token goes into a header line, where a line break would end the header
    // early. Nothing is sent in that case, yet the refusal has kind Network.
    if (!http::header_safe(token)) {
        return std::unexpected(
            ApiError::network("the access token holds a line break or NUL and cannot be sent"));
    }
    http::Request req;
    req.method = std::move(method);
    req.url = endpoint_.base + std::string(path);
    // Two is the most headers added here; a further one needs a larger reserve to keep this true.
    req.headers.reserve(2); // no reallocation leaves a copy of the token behind
    req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    if (content_type)
        req.headers.emplace_back("Content-Type", *content_type);
    req.body = std::move(body);
    return req;
}

http::Options Api::options(std::size_t max_body, bool read_body) const {
    http::Options opts;
    opts.timeout = std::chrono::seconds(60);
    opts.max_body = max_body;
    opts.user_agent = std::string(config::user_agent);
    opts.ca_file = endpoint_.ca_file;
    opts.read_body = read_body;
    return opts;
}

std::expected<http::Response, ApiError>
Api::reply(std::expected<http::Response, http::Failure> res, bool body_fault_is_network) {
    if (!res) {
        const http::Failure& f = res.error();
        // The status had already arrived when the body broke off, and it says more than the broken
        // transfer: a 503 whose body is cut short is reported as status 503, whatever
        // `body_fault_is_network` says.
        if (f.stage == http::Failure::Stage::Body && f.status >= 400 && f.status <= 599)
            return std::unexpected(ApiError::from_status(static_cast<std::uint16_t>(f.status)));
        if (f.stage == http::Failure::Stage::Body && !body_fault_is_network)
            return std::unexpected(ApiError::unexpected(f.message));
        return std::unexpected(ApiError::network(f.message));
    }
    // Statuses below 400 pass, redirects included; callers that need a 2xx must check for it
    // themselves, as `file_of` does.
    if (res->status >= 400 && res->status <= 599)
        return std::unexpected(ApiError::from_status(static_cast<std::uint16_t>(res->status)));
    return std::move(*res);
}

std::expected<http::Response, ApiError>
Api::call(std::string method, std::string_view path, std::string_view token,
          std::optional<std::string> body, std::optional<std::string> content_type,
          std::size_t max_body, bool read_body, bool body_fault_is_network) const {
    auto req = request(std::move(method), path, token, std::move(body), std::move(content_type));
    if (!req)
        return std::unexpected(req.error());
    auto res = http::send(*req, options(max_body, read_body));
    // The Authorization header held the token: wipe the request's copy.
    wipe_values(req->headers);
    return reply(std::move(res), body_fault_is_network);
}

std::expected<std::optional<Account>, ApiError> Api::me(std::string_view token) const {
    auto res = call("GET", "/v1/launcher/me", token, std::nullopt, std::nullopt, json_reply_limit,
                    true, false);
    if (!res) {
        // A 401 is an answer here, not a failure: the outer result holds a value and the inner
        // optional is empty. Callers must test both levels.
        if (res.error().kind == ApiError::Kind::Status && res.error().status == 401)
            return std::optional<Account>{};
        return std::unexpected(res.error());
    }
    auto account = json::read_text<Account>(res->body);
    if (!account)
        return std::unexpected(ApiError::unexpected(account.error().message));
    return std::optional<Account>(std::move(*account));
}

std::expected<std::string, ApiError> Api::blob(Tier tier, std::string_view sha256,
                                               std::uint64_t bytes, std::string_view token) const {
    return file_of(call("GET", blob_path(tier, sha256), token, std::nullopt, std::nullopt,
                        blob_cap(bytes), true, true));
}

std::expected<std::string, ApiError> Api::file_of(std::expected<http::Response, ApiError> r) {
    if (!r)
        return std::unexpected(r.error());
    // A redirect is not followed, and its body is no file: reported as the refusal it is.
    if (r->status < 200 || r->status > 299)
        return std::unexpected(ApiError::from_status(static_cast<std::uint16_t>(r->status)));
    return std::move(r->body);
}

std::string Api::blob_path(Tier tier, std::string_view sha256) {
    return fmt::format("/v1/launcher/blobs/{}/{}", tier_name(tier), sha256);
}

// The two callbacks given to send_each share `next`, `sent` and `stopped` by reference and without
// a lock, so they must not run at the same time. The first picks the next file and builds its
// request, the second maps a finished exchange back to its file. Once `stopped` is set it is never
// cleared.
void Api::blobs(
    const std::vector<BlobFile>& files, const std::function<std::optional<SecretString>()>& token,
    const BlobStart& start,
    const std::function<bool(std::size_t, std::expected<std::string, ApiError>)>& arrived,
    std::stop_token stop) const {
    const http::Options opts = options(blob_limit, true);
    std::size_t next = 0;
    // The two numberings differ as soon as a file is left out: with three files and `start`
    // declining index 1, `sent` is {0, 2}, so exchange 1 is file 2.
    std::vector<std::size_t> sent; // the index in `files` of each exchange, by its number
    bool stopped = false;
    http::send_each(
        http::max_parallel,
        [&]() -> std::optional<http::Request> {
            std::optional<http::BodySink> sink;
            // Leaves `next` on the accepted file; it moves on only when the request is handed out
            // below. `start` is therefore asked at most once per file, since every exit in between
            // stops the batch.
            while (!stopped && next < files.size() && !(sink = start(next)))
                ++next;
            if (stopped || next >= files.size())
                return std::nullopt;
            // Asked only after a file has been accepted, so files left out cost no token. When
            // none comes, the file just accepted by `start` gets no `arrived` call.
            auto t = token();
            if (!t) {
                stopped = true;
                return std::nullopt;
            }
            // A token that cannot be sent stops the batch; `blob` gives the same refusal.
            const BlobFile& file = files[next];
            auto req = request("GET", blob_path(file.tier, file.sha256), t->view(), std::nullopt,
                               std::nullopt);
            if (!req) {
                stopped = true;
                return std::nullopt;
            }
            // Narrows the batch-wide blob_limit in `opts` to this file's own size.
            req->max_body = blob_cap(file.bytes);
            req->sink = std::move(*sink);
            // Recorded only once the request is certain to be returned; an entry for a request
            // never sent would shift every later exchange onto the wrong file.
            sent.push_back(next++);
            return std::move(*req);
        },
        opts,
        [&](std::size_t number, std::expected<http::Response, http::Failure> res) {
            const bool go_on = arrived(sent.at(number), file_of(reply(std::move(res), true)));
            // `arrived` is still told of this download when the batch was already stopped by a
            // missing token, but its true cannot restart the batch: false is returned and the rest
            // is abandoned.
            stopped = stopped || !go_on;
            return !stopped;
        },
        stop);
}

// A null `journal` selects the DELETE. Either way the reply's body is not read and only its status
// decides the result.
std::expected<void, ApiError> Api::share(std::string_view token, const json::Value* journal) const {
    std::expected<http::Response, ApiError> res;
    if (journal) {
        res = call("POST", "/v1/launcher/recording", token, pretty_json(*journal),
                   "application/json; charset=utf-8", 0, false, true);
    } else {
        res = call("DELETE", "/v1/launcher/recording", token, std::nullopt, std::nullopt, 0, false,
                   true);
    }
    if (!res)
        return std::unexpected(res.error());
    return {};
}

std::expected<Manifest, ApiError> Api::manifest(std::string_view channel,
                                                std::string_view token) const {
    auto res = call("GET", fmt::format("/v1/manifests/releases/{}?split=1", channel), token,
                    std::nullopt, std::nullopt, json_reply_limit, true, false);
    if (!res)
        return std::unexpected(res.error());
    auto delivery = json::read_text<Delivery>(res->body);
    if (!delivery)
        return std::unexpected(ApiError::unexpected(delivery.error().message));
    // The revisions come from the headers of the same reply as the body, so they belong to this
    // delivery.
    return Manifest{std::move(*delivery), revision(*res, "x-lantern-addon"),
                    revision(*res, "x-lantern-guides")};
}

std::expected<void, ApiError> Api::sign_out(std::string_view token) const {
    // The body is an empty string, not nullopt: the request carries a body of zero length rather
    // than none.
    auto res =
        call("POST", "/v1/launcher/sign-out", token, std::string(), std::nullopt, 0, false, true);
    if (!res)
        return std::unexpected(res.error());
    return {};
}

} // namespace quorvane_launcher
