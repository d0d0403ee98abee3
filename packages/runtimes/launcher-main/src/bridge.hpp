#pragma once
// The page's side of the native bridge: the script injected into the top frame of the launcher's
// own page, and the reading of what that script posts. The handler lives in a script world of
// its own, where only the relay injected into the top frame runs (the web view does not say which
// frame posted, so no other frame must be able to post at all); every message must also carry
// the per-launch token that only the relay holds, and only what the window's capability grants
// is accepted.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane_launcher::bridge {

// The page's origin: the launcher's own URI scheme, always with the host "localhost".
inline constexpr std::string_view scheme = "lantern";
inline constexpr std::string_view origin = "lantern://localhost";
// The script message handler the injected script posts to.
inline constexpr std::string_view handler_name = "lantern";

// True for URLs of the launcher's own origin (and only those).
bool is_own_url(std::string_view url);

// What the page may ask of its window besides the launcher's commands.
enum class WindowOp { Minimize, Close, StartDragging, ToggleMaximize };

struct Invoke {
    std::string command;
    std::string args_json; // compact JSON object
};
struct WindowRequest {
    WindowOp op;
};
using Request = std::variant<Invoke, WindowRequest>;

// Reads one posted message. Refuses (with the page's error text) a message that is not the
// bridge's JSON, lacks the launch token, or asks for anything the capability does not grant.
std::expected<Request, std::string> read_request(std::string_view message, std::string_view token);

// The reply envelope the injected script unpacks: resolve with `value_json`, or reject with the
// JSON value `error_json` (a plain string for the page).
std::string reply_ok(std::string_view value_json);
std::string reply_error(std::string_view error_json);

// 32 hex digits from the system's random source, new for every launch.
std::string make_token();

// The page's injected script: it defines window.__LANTERN__ (core, event, window) and the drag
// strip, and receives events through deliver_function. It holds no secret.
std::string script();
// The relay, injected into `world` of the top frame, where the handler is registered: the only
// script that can post to it. It holds `token` in its closure.
std::string relay_script(std::string_view token);
inline constexpr std::string_view world = "lantern-bridge";
inline constexpr std::string_view deliver_function = "__LANTERN_DELIVER__";

} // namespace quorvane_launcher::bridge
