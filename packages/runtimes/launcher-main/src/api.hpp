#pragma once
// Api: the launcher's client of the service's JSON API, and the records it reads.
//
// Every call is authorised by the caller's access token, blocks for at most 60 s, follows no
// redirect (a 3xx reply is read like any other reply below 400, except by the release-file calls,
// which report it as ApiError::Status) and reports statuses 400 to 599 as ApiError::Status. Api
// holds no mutable state; calls may run at once from any thread.
#include "http.hpp"
#include "qv_core/json.hpp"
#include "secret.hpp"
#include "qv_release/manifest.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane_launcher {

using qv_release::Tier;
using qv_release::tier_name;

// A failed service call. Its display text is what the page shows.
struct ApiError {
    enum class Kind { Network, Status, Unexpected };
    Kind kind = Kind::Network;
    std::uint16_t status = 0; // Kind::Status
    std::string detail;       // Kind::Network and Kind::Unexpected

    static ApiError network(std::string text) { return {Kind::Network, 0, std::move(text)}; }
    static ApiError from_status(std::uint16_t code) { return {Kind::Status, code, {}}; }
    static ApiError unexpected(std::string text) { return {Kind::Unexpected, 0, std::move(text)}; }

    std::string text() const;
    friend bool operator==(const ApiError&, const ApiError&) = default;
};

struct User {
    std::string id;
    std::string name;
    std::optional<std::string> image;

    static qv_core::json::Result<User> from_json(const qv_core::json::Value& v);
    void write(qv_core::json::Writer& w) const;
    friend bool operator==(const User&, const User&) = default;
};

struct Account {
    User user;
    Tier tier = Tier::Free;
    bool beta = false;

    static qv_core::json::Result<Account> from_json(const qv_core::json::Value& v);
    // {"user":{"id":…,"name":…,"image":…|null},"tier":…,"beta":…}
    void write(qv_core::json::Writer& w) const;
    std::string to_json() const;
    friend bool operator==(const Account&, const Account&) = default;
};

// What the service returns for a channel: one release manifest, or a core and a guides manifest
// with the compatibility numbers the release check compares before merging them.
struct Delivery {
    struct Split {
        qv_release::ReleaseManifest core;
        qv_release::ReleaseManifest guides;
        std::uint32_t minimum = 0;
        std::uint32_t maximum = 0;
        std::uint32_t format = 0;
        friend bool operator==(const Split&, const Split&) = default;
    };
    std::variant<qv_release::ReleaseManifest, Split> form;

    bool is_single() const { return form.index() == 0; }
    const qv_release::ReleaseManifest* single() const { return std::get_if<0>(&form); }
    const Split* split() const { return std::get_if<1>(&form); }

    // A bare manifest is tried first, then the split form.
    static qv_core::json::Result<Delivery> from_json(const qv_core::json::Value& v);
    friend bool operator==(const Delivery&, const Delivery&) = default;
};

inline constexpr std::string_view delivery_mismatch =
    "data did not match any variant of untagged enum Delivery";

// A delivery with the two component revisions (40 hex digits each, as sent), add-on first.
struct Manifest {
    Delivery delivery;
    std::optional<std::string> addon_revision;
    std::optional<std::string> guides_revision;
};

// A release file to download: the tier of its addon, and its SHA-256 text and size as the release
// gives them. No more of the answer than that size is read (and never more than blob_limit).
struct BlobFile {
    Tier tier = Tier::Free;
    std::string sha256;
    std::uint64_t bytes = 0;
    friend bool operator==(const BlobFile&, const BlobFile&) = default;
};

// The platform this build runs on, as the service knows it: "macos" or "linux". Sent on token
// requests and in the update feed's query.
std::string_view platform_name();

class Api {
public:
    // `endpoint.base`: the service's API base URL (absolute HTTPS, no trailing "/");
    // `endpoint.ca_file`: trust only this CA file instead of the system's store.
    explicit Api(http::Endpoint endpoint);
    // The built-in service address and the system trust store.
    static Api built_in();

    const std::string& base() const { return endpoint_.base; }
    const http::Endpoint& endpoint() const { return endpoint_; }

    // GET /v1/launcher/me. None when the service answers 401 (the token is no longer valid).
    std::expected<std::optional<Account>, ApiError> me(std::string_view token) const;
    // GET /v1/launcher/blobs/{tier}/{sha256}: the file's bytes, unchecked. An answer longer than
    // `bytes` (the file's size in its release) is cut off there and fails as Network. Unlike the
    // other calls, only a 2xx answer is a file: a redirect is reported as the Status it is.
    std::expected<std::string, ApiError> blob(Tier tier, std::string_view sha256,
                                              std::uint64_t bytes, std::string_view token) const;
    // `blob` for many files at once, each given by its tier, SHA-256 text and size, up to
    // http::max_parallel downloads at a time on the shared client's connections, started in the
    // order given. Before each download starts, `token` gives the access token to send; none stops
    // the batch (no download starts any more, and those running are abandoned once the next one
    // ends). `arrived` hears each download as it ends, on the calling thread and in order of
    // completion, with its index in `files` and what `blob` would give; false stops the batch the
    // same way. A stop requested through `stop` abandons the downloads running at once. Files
    // never asked for get no call. `start`, asked for each file just before its download would
    // start, says where its body goes: none leaves the file out (it gets no call either), an
    // empty sink keeps it in memory, and a sink takes it piece by piece (`arrived` then hears an
    // empty string, or the failure, Network, of a piece the sink refused).
    using BlobStart = std::function<std::optional<http::BodySink>(std::size_t index)>;
    void
    blobs(const std::vector<BlobFile>& files,
          const std::function<std::optional<SecretString>()>& token, const BlobStart& start,
          const std::function<bool(std::size_t, std::expected<std::string, ApiError>)>& arrived,
          std::stop_token stop = {}) const;
    // POST /v1/launcher/recording with the value pretty-printed, or DELETE it with none.
    std::expected<void, ApiError> share(std::string_view token,
                                        const qv_core::json::Value* journal) const;
    // POST /v1/launcher/sign-out with an empty body.
    std::expected<void, ApiError> sign_out(std::string_view token) const;
    // GET /v1/manifests/releases/{channel}?split=1: the delivery and the add-on and guides
    // revisions from the "x-lantern-addon" and "x-lantern-guides" headers.
    std::expected<Manifest, ApiError> manifest(std::string_view channel,
                                               std::string_view token) const;

private:
    static std::string blob_path(Tier tier, std::string_view sha256);
    // A request with the Authorization header set; refused when the token cannot be sent.
    std::expected<http::Request, ApiError> request(std::string method, std::string_view path,
                                                   std::string_view token,
                                                   std::optional<std::string> body,
                                                   std::optional<std::string> content_type) const;
    http::Options options(std::size_t max_body, bool read_body) const;
    // Error statuses become ApiError::Status, a body that fails to arrive becomes Network or
    // Unexpected as the call asks.
    static std::expected<http::Response, ApiError>
    reply(std::expected<http::Response, http::Failure> res, bool body_fault_is_network);
    // The bytes of a release file from its reply: any status but 2xx is an ApiError::Status.
    static std::expected<std::string, ApiError> file_of(std::expected<http::Response, ApiError> r);
    // One exchange with the Authorization header set; error statuses become ApiError::Status,
    // a body that fails to arrive becomes Network or Unexpected as the call asks.
    std::expected<http::Response, ApiError>
    call(std::string method, std::string_view path, std::string_view token,
         std::optional<std::string> body, std::optional<std::string> content_type,
         std::size_t max_body, bool read_body, bool body_fault_is_network) const;

    http::Endpoint endpoint_;
};

// The value in pretty form: two-space indentation, one member or element per line, ": " after
// keys, members in stored order.
std::string pretty_json(const qv_core::json::Value& v);

inline constexpr std::size_t json_reply_limit = 10'485'760;
inline constexpr std::size_t blob_limit = 268'435'456;

} // namespace quorvane_launcher
