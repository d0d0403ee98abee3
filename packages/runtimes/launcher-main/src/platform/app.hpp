#pragma once
// The application as the launcher's own code sees it: the window "main", the tray item, events to
// the page, the folder picker and the URL opener. The Linux backend implements it with GTK and
// WebKitGTK; tests use small fakes.
//
// Every member may be called from any thread: the backend carries the work out on the main loop
// (and, where an answer is needed, waits for it there).
#include "platform/url_opener.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher::platform {

class Window {
public:
    virtual ~Window() = default;
    virtual std::string_view label() const = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
};

struct TrayMenuItem {
    std::string id;
    std::string label;
};

struct TraySetup {
    std::string id;
    std::span<const std::uint8_t> icon_rgba; // icon_size × icon_size, rows top first
    int icon_size = 32;
    std::string icon_name; // the icon's theme name (the installed icons carry it)
    std::string tooltip;
    std::vector<TrayMenuItem> menu; // plain, enabled items in this order
    // Called on the main thread with the id of the chosen item.
    std::function<void(std::string_view item_id)> on_menu;
};

// The URL opener (open_url) is part of the handle.
class App : public UrlOpener {
public:
    virtual ~App() = default;

    // The window with this label, or null.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // Creates a status-notifier item with its menu and keeps it for the life of the process.
    virtual std::expected<void, std::string> add_tray(TraySetup setup) = 0;
    virtual bool has_tray(std::string_view id) = 0;

    // Ends the event loop; the process exits with `status`.
    virtual void exit(int status) = 0;
    // Ends the application in order (its window and web processes, then the single-instance
    // name), then runs `then` on the main thread in place of exiting: the self-update replaces the
    // process with the new program there. When `then` returns, the process exits with failure.
    virtual void restart(std::function<void()> then) = 0;

    // Sends event `name` with `payload_json` (compact JSON text) to the page, as data.
    virtual std::expected<void, std::string> emit(std::string_view name,
                                                  std::string payload_json) = 0;

    // The system's folder dialog; waits for the user. None when the user cancels.
    virtual std::expected<std::optional<std::filesystem::path>, std::string>
    pick_folder(std::string title, std::optional<std::filesystem::path> start) = 0;
};

// One request of the page to run a launcher command: the name, the arguments as the text of a
// JSON object, and the reply, which takes exactly one answer (a JSON value, or the JSON value of
// the error) and may be called from any thread.
struct Invocation {
    std::string command;
    std::string args_json;
    std::function<void(bool ok, std::string json)> reply;
};

enum class WindowEvent { CloseRequested };

} // namespace quorvane_launcher::platform
