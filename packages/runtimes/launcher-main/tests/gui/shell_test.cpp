// The real launcher under Xvfb in a private D-Bus session: window, embedded page, tray, close
// and single instance; the page bridge in-process against a small fixture page; and the real
// embedded page in-process, started by the launcher's own hooks.
#include "asset_pack.hpp"
#include "bridge.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "context.hpp"
#include "platform/application.hpp"
#include "platform/linux/gui/gl_probe.hpp"
#include "startup.hpp"

#include "qv_core/json.hpp"

#include "lantern_testing/desktop_session.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/test_service.hpp"

#include "x11_window.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
namespace json = qv_core::json;
using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::has_owner;
using lantern_testing::find_window;
using lantern_testing::Keyring;
using lantern_testing::owner_pid;
using lantern_testing::Process;
using lantern_testing::read_file;
using lantern_testing::shell;
using lantern_testing::title;
using lantern_testing::wait_until;
using lantern_testing::TempDir;
using lantern_testing::write_file;
using namespace lantern_gui;

namespace {

struct Host {
    TempDir dir;
    std::unique_ptr<Process> process;
    Host() {
        process = std::make_unique<Process>(
            std::vector<std::string>{LANTERN_SNI_HOST_EXE, "serve", (dir / "ready").string()},
            dir / "host.err");
        EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "ready"); }, 5s));
    }
    int click(const std::string& label) {
        return std::system(
            (std::string(LANTERN_SNI_HOST_EXE) + " click '" + label + "' 2>/dev/null").c_str());
    }
};

} // namespace

TEST(Launcher, ShowsTheEmbeddedPageAndQuitsOnCloseWithoutATray) {
    TempDir t;
    Process launcher({LANTERN_LAUNCHER_EXE}, t / "err");
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(true)).empty(); }))
        << launcher.stderr_text();
    EXPECT_EQ(shell("xdotool getwindowname " + window), title);
    EXPECT_EQ(shell("xdotool getwindowgeometry " + window + " | sed -n 3p | tr -d ' '"),
              "Geometry:1000x640");

    // The page, drawn from the embedded store: more than a plain background.
    const std::string shot = (t / "shot.png").string();
    bool drawn = wait_until(
        [&] {
            shell("import -window " + window + " " + shot);
            std::string colours = shell("identify -format %k " + shot + " 2>/dev/null");
            return !colours.empty() && std::stoi(colours) >= 16;
        },
        15s);
    EXPECT_TRUE(drawn) << "colours: " << shell("identify -format %k " + shot);
    EXPECT_EQ(shell("identify -format %wx%h " + shot), "1000x640");

    const std::string err = launcher.stderr_text();
    EXPECT_NE(err.find("Lantern tray unavailable, Close will exit: no status notifier host"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("\n"));

    request_close(window);
    EXPECT_EQ(launcher.wait(), 0);
}

TEST(Launcher, HidesToTheTrayRestoresAndQuitsFromItsMenu) {
    Host host;
    TempDir t;
    Process launcher({LANTERN_LAUNCHER_EXE}, t / "err");
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(true)).empty(); }));
    ASSERT_TRUE(wait_until(
        [&] { return !shell(std::string(LANTERN_SNI_HOST_EXE) + " items").empty(); }, 5s));
    EXPECT_NE(host.click("No Such Item"), 0);
    EXPECT_EQ(launcher.stderr_text().find("tray unavailable"), std::string::npos);
    // The item's icon is named as the desktop entry's, so panels find the installed icons too.
    const std::string item = shell(std::string(LANTERN_SNI_HOST_EXE) + " items | head -n1");
    const auto slash = item.find('/');
    ASSERT_NE(slash, std::string::npos) << item;
    const std::string icon =
        shell("dbus-send --session --print-reply --dest=" + item.substr(0, slash) + " " +
              item.substr(slash) +
              " org.freedesktop.DBus.Properties.Get "
              "string:org.kde.StatusNotifierItem string:IconName");
    EXPECT_TRUE(icon.ends_with("string \"" + std::string(config::identifier) + "\"")) << icon;

    // Close hides; the process goes on.
    request_close(window);
    EXPECT_TRUE(wait_until([&] { return find_window(true).empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(launcher.running());
    EXPECT_FALSE(find_window(false).empty());

    // "Open Lantern" shows it again.
    EXPECT_EQ(host.click("Open Lantern"), 0);
    EXPECT_TRUE(wait_until([&] { return !find_window(true).empty(); }, 5s));

    // A second launch, with arguments, while hidden: it exits 0 and the window comes back.
    request_close(window);
    ASSERT_TRUE(wait_until([&] { return find_window(true).empty(); }, 5s));
    Process second({LANTERN_LAUNCHER_EXE, "--anything", "x"}, t / "err2");
    EXPECT_EQ(second.wait(), 0) << second.stderr_text();
    EXPECT_TRUE(wait_until([&] { return !find_window(true).empty(); }, 5s));
    EXPECT_EQ(shell("xdotool search --name '^Mossbury.{1,3}s Lantern$' | wc -l"), "1");

    // "Quit Lantern" ends it with status 0, also while hidden.
    request_close(window);
    ASSERT_TRUE(wait_until([&] { return find_window(true).empty(); }, 5s));
    EXPECT_EQ(host.click("Quit Lantern"), 0);
    EXPECT_EQ(launcher.wait(), 0);
}

// Without a reachable session bus there is no single-instance guard: the launcher says so and
// runs on its own.
TEST(Launcher, SaysSoWithoutASessionBus) {
    TempDir t;
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(session) << "run inside testing/gui-session";
    const std::string bus = session;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lantern-bus", 1);
    Process launcher({LANTERN_LAUNCHER_EXE}, t / "err");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(true)).empty(); }));
    const std::string err = launcher.stderr_text();
    EXPECT_NE(err.find("quorvane-launcher: no session bus, so a second launch will not find "
                       "this one ("),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Lantern tray unavailable, Close will exit: no session bus"),
              std::string::npos)
        << err;
    request_close(window);
    EXPECT_EQ(launcher.wait(), 0);
}

namespace {

// The session's web browser: a handler of https addresses that writes each address it is given
// to `opened` and shows nothing, for as long as the object lives.
class Browser {
public:
    explicit Browser(const fs::path& opened)
        : entry_(fs::path(std::getenv("XDG_DATA_HOME")) / "applications" /
                 "lantern-test-browser.desktop"),
          defaults_(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list") {
        write_file(entry_, "[Desktop Entry]\nType=Application\nName=Test Browser\nNoDisplay=true\n"
                           "MimeType=x-scheme-handler/https;\nExec=sh -c 'echo \"$1\" >> " +
                               opened.string() + "' sh %u\n");
        write_file(defaults_,
                   "[Default Applications]\nx-scheme-handler/https=lantern-test-browser.desktop\n");
    }
    ~Browser() {
        fs::remove(entry_);
        fs::remove(defaults_);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

private:
    fs::path entry_, defaults_;
};

} // namespace

// A sign-in waits for the browser for up to five minutes on a worker; closing the window (no
// tray: Close quits) ends the process at once all the same, with status 0.
TEST(Launcher, QuitsAtOnceWhileASignInWaitsForTheBrowser) {
    TempDir t;
    lantern_testing::TestService service;
    Browser browser(t / "opened");
    ::setenv("LANTERN_PROBE_API", service.base().c_str(), 1);
    ::setenv("LANTERN_PROBE_CA", service.ca_file().c_str(), 1);
    ::setenv("LANTERN_PROBE_COMMAND", "sign_in", 1);
    ::setenv("LANTERN_PROBE_ARGS", "{}", 1);
    Process launcher({LANTERN_COMMAND_PROBE_EXE}, t / "err");
    for (const char* name :
         {"LANTERN_PROBE_API", "LANTERN_PROBE_CA", "LANTERN_PROBE_COMMAND", "LANTERN_PROBE_ARGS"})
        ::unsetenv(name);

    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(true)).empty(); }))
        << launcher.stderr_text();
    // The browser has the sign-in page's address: the body now waits for its answer.
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(t / "opened") &&
               read_file(t / "opened").starts_with(service.issuer() + "/oauth2/authorize?");
    })) << launcher.stderr_text();

    const auto asked = std::chrono::steady_clock::now();
    request_close(window);
    EXPECT_EQ(launcher.wait(5s), 0) << launcher.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    // The sign-in never answered: it was still waiting when the process ended.
    EXPECT_EQ(launcher.stderr_text().find("command-probe:"), std::string::npos)
        << launcher.stderr_text();
}

// Start-up does what does not depend on the context beside it (the bus connection, the renderer
// probe, GTK) and loads the page beside the setup step, but what can be seen keeps its order: the
// context is built before the application, the single instance is settled before the window
// exists, the renderer is known before the view is made, and the setup step is done before the
// page's first command is handled.
TEST(Launcher, StartsIndependentStepsTogetherAndKeepsItsOrder) {
    TempDir t;
    ::setenv("LANTERN_PROBE_STEPS", "1", 1);
    Process launcher({LANTERN_COMMAND_PROBE_EXE}, t / "err", t / "steps");
    ::unsetenv("LANTERN_PROBE_STEPS");
    ASSERT_EQ(launcher.wait(30s), 0) << launcher.stderr_text();

    struct Span {
        long long begin = 0, end = 0;
    };
    std::map<std::string, Span> steps;
    const std::string trace = read_file(t / "steps");
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Span span;
        std::string name;
        fields >> span.begin >> span.end;
        std::getline(fields >> std::ws, name);
        EXPECT_LE(span.begin, span.end) << line;
        EXPECT_TRUE(steps.emplace(name, span).second) << "twice: " << line;
    }
    for (const char* name : {"context thread", "session bus connection", "GTK init",
                             "renderer probe", "application registration", "window and web view",
                             "settings and secret store", "tray", "page load to first command"})
        EXPECT_TRUE(steps.contains(name)) << name << " missing from\n" << trace;

    enum Edge { Begin, End };
    struct Order {
        const char* first;
        Edge first_edge;
        const char* then;
        Edge then_edge;
    };
    const Order orders[] = {
        {"context thread", Begin, "GTK init", End},                     // beside each other
        {"context thread", End, "application registration", Begin},     // joined first
        {"application registration", End, "window and web view", Begin}, // single instance first
        {"renderer probe", End, "window and web view", End},            // chosen before the view
        {"page load to first command", Begin, "settings and secret store", Begin}, // beside setup
        {"tray", End, "page load to first command", End}, // setup done before the first command
    };
    auto at = [&](const char* name, Edge edge) {
        const Span& span = steps[name];
        return edge == Begin ? span.begin : span.end;
    };
    for (const Order& o : orders) {
        EXPECT_LE(at(o.first, o.first_edge), at(o.then, o.then_edge))
            << o.first << (o.first_edge == Begin ? " begins" : " ends") << " after " << o.then
            << (o.then_edge == Begin ? " begins" : " ends") << "\n"
            << trace;
    }
}

// Without a display the launcher says so in its own words and fails as its other start-up
// failures do.
TEST(Launcher, SaysSoWithoutADisplay) {
    TempDir t;
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display) << "run inside testing/gui-session";
    const std::string saved = display;
    struct Case {
        const char* display; // nullptr: not set
        std::string line;
    };
    const Case cases[] = {
        {nullptr, "quorvane-launcher: cannot open a display (DISPLAY not set, WAYLAND_DISPLAY "
                  "not set)\n"},
        {":9173", "quorvane-launcher: cannot open a display (DISPLAY=:9173, WAYLAND_DISPLAY not "
                  "set)\n"},
    };
    ::unsetenv("WAYLAND_DISPLAY");
    for (const auto& c : cases) {
        if (c.display)
            ::setenv("DISPLAY", c.display, 1);
        else
            ::unsetenv("DISPLAY");
        Process launcher({LANTERN_LAUNCHER_EXE}, t / "err");
        ::setenv("DISPLAY", saved.c_str(), 1);
        EXPECT_EQ(launcher.wait(), 1);
        EXPECT_EQ(launcher.stderr_text(), c.line);
    }
}

// From the moment the window is mapped until the page has painted, the window shows the colour
// behind the page, never the theme's window background (a light flash on every start).
TEST(Launcher, ShowsTheColourBehindThePageUntilThePagePaints) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GdkRGBA* theme_rgba = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(plain), GTK_STATE_FLAG_NORMAL,
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &theme_rgba, nullptr);
    gtk_widget_destroy(plain);
    ASSERT_TRUE(theme_rgba);
    auto channel = [](double v) { return static_cast<std::uint32_t>(v * 255 + 0.5); };
    const std::uint32_t theme = channel(theme_rgba->red) << 16 | channel(theme_rgba->green) << 8 |
                                channel(theme_rgba->blue);
    gdk_rgba_free(theme_rgba);
    const auto& bg = config::main_window.background;
    const std::uint32_t behind = std::uint32_t{bg.r} << 16 | std::uint32_t{bg.g} << 8 | bg.b;
    ASSERT_NE(theme, behind);

    TempDir t;
    Process launcher({LANTERN_LAUNCHER_EXE}, t / "err");
    // The page has painted once a picture holds its artwork: many colours.
    auto painted = [](const Frame& f) { return f.colours >= 16; };
    const auto frames = frames_from_map(
        title, 20s, [&](const std::vector<Frame>& f) { return !f.empty() && painted(f.back()); });
    ASSERT_FALSE(frames.empty()) << "no window was mapped: " << launcher.stderr_text();
    ASSERT_TRUE(painted(frames.back())) << "the page never painted";
    std::string seen; // the pictures before the page, as "colour share" runs
    int theme_frames = 0, behind_frames = 0;
    for (const Frame& f : frames) {
        if (painted(f))
            break;
        theme_frames += f.colour == theme && f.share > 0.5;
        behind_frames += f.colour == behind && f.share > 0.9;
        const std::string item = fmt::format("{:06x} {:.2f}", f.colour, f.share);
        if (!seen.ends_with(item))
            seen += (seen.empty() ? "" : ", ") + item;
    }
    EXPECT_EQ(theme_frames, 0) << "the theme's " << fmt::format("{:06x}", theme) << ": " << seen;
    EXPECT_GT(behind_frames, 0) << "no picture before the page showed its background: " << seen;

    request_close(find_window(true));
    EXPECT_EQ(launcher.wait(), 0);
}

// ---------------------------------------------------------------------------------------------
// The bridge, in-process, against a fixture page.

namespace {

// A page that never finishes must not hang the suite: the run then ends with status 9. The
// caller removes the timer once the run is over.
guint end_after_30_seconds(platform::App& app) {
    return g_timeout_add_seconds(
        30,
        [](gpointer p) -> gboolean {
            static_cast<platform::App*>(p)->exit(9);
            return G_SOURCE_REMOVE;
        },
        &app);
}

// A fixture page in `dir` whose one module script is `script`.
void write_script_page(const fs::path& dir, const std::string& script) {
    write_file(dir / "index.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script type=\"module\" "
               "src=\"page.js\"></script></head><body></body></html>");
    write_file(dir / "page.js", script);
}

// Runs the application under the program name `name` to its end, then removes the safety
// timer that its setup started (`timer` is set during the run).
std::expected<int, std::string> run_until_done(const context::Context& ctx,
                                               platform::AppHooks hooks, std::string name,
                                               const guint& timer) {
    char* argv[] = {name.data(), nullptr};
    auto status = platform::run_application(ctx, std::move(hooks), 1, argv);
    if (timer)
        g_source_remove(timer);
    return status;
}

const char* const probe_js = R"JS(
const out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const b = window.__LANTERN__;
out.frozen = Object.isFrozen(b) && Object.isFrozen(b.core) && Object.isFrozen(b.window);
out.status = await b.core.invoke('status');
try { await b.core.invoke('Status'); out.notFound = 'resolved'; } catch (e) { out.notFound = e; }
try { await b.core.invoke('fail'); } catch (e) { out.failed = e; out.failedType = typeof e; }
// Traps planted where a careless bridge would run them with the token in reach.
const stolen = [];
Object.defineProperty(Object.prototype, 'token', {
  configurable: true,
  get() { return undefined; },
  set(v) { // takes a copy, then lets the value through as if nothing happened
    stolen.push(String(v));
    Object.defineProperty(this, 'token', { value: v, enumerable: true, writable: true, configurable: true });
  },
});
Object.prototype.toJSON = function () {
  if (Object.prototype.hasOwnProperty.call(this, 'token')) stolen.push(String(this.token));
  return this;
};
out.trapped = await b.core.invoke('status');
delete Object.prototype.toJSON;
delete Object.prototype.token;
out.stolen = stolen;
// The handler is out of reach of page script, and of every other frame.
const handlerOf = (w) => typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.lantern);
out.handler = handlerOf(window);
const inner = document.createElement('iframe');
document.body.appendChild(inner);
out.frameHandler = handlerOf(inner.contentWindow);
inner.remove();
// A request event without the relay's token in it: the relay adds the token, so it passes as the
// page's own; a forged reply resolves nothing of the bridge's.
const reply = new Promise((r) => document.addEventListener('lantern-reply', (e) => r(String(e.detail)), { once: true }));
document.dispatchEvent(new CustomEvent('lantern-request', { detail: '7\n{"kind":"window","op":"hide"}' }));
out.relayed = await reply;
const got = [];
const stop = await b.event.listen('sync-progress', (e) => got.push(e));
await b.core.invoke('emit_probe');
for (let i = 0; i < 100 && got.length < 2; i++) await sleep(50);
stop();
await b.core.invoke('emit_probe');
await sleep(200);
out.events = got;
try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = e.name; }
const frame = document.createElement('iframe');
frame.src = 'https://example.invalid/';
document.body.appendChild(frame);
window.location.href = 'https://example.invalid/';
await sleep(200);
window.location.href = 'about:blank'; // would load at once, ending this script, if allowed
await sleep(400);
out.location = window.location.href;
out.ownFetch = (await (await fetch('probe.js')).text()).includes('ownFetch');
try { await fetch('https://example.invalid/x'); out.otherFetch = 'fetched'; } catch (e) { out.otherFetch = 'refused'; }
await b.core.invoke('report', out);
await b.window.getCurrentWindow().close();
)JS";

} // namespace

TEST(Bridge, ThePageReachesOnlyWhatItIsGranted) {
    TempDir page;
    write_file(page / "index.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>probe</title>"
               "<script type=\"module\" src=\"probe.js\"></script></head><body></body></html>");
    write_file(page / "probe.js", probe_js);
    auto pack = lantern_tools::pack_folder(page.path());
    ASSERT_TRUE(pack) << pack.error();
    lantern_tools::PackView view(*pack);
    context::Context ctx = context::inner(view.store());
    ctx.identifier = "com.mossbury.lantern.bridge-test";

    const std::string payload =
        R"({"addon":"</script><b>\"'`${alert(1)}\u2028","filesDone":1,"bytesTotal":null})";
    std::shared_ptr<platform::App> app;
    std::vector<std::string> commands_seen;
    std::optional<std::string> report;
    int closes = 0;

    platform::AppHooks hooks;
    guint timer = 0;
    hooks.setup = [&](std::shared_ptr<platform::App> a) -> std::expected<void, std::string> {
        app = std::move(a);
        timer = end_after_30_seconds(*app);
        // The opener takes web addresses only.
        for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "lantern://x/"}) {
            auto opened = app->open_url(url);
            EXPECT_EQ(opened ? "" : opened.error(), "only web addresses are opened") << url;
        }
        return {};
    };
    hooks.window_event = [&](platform::App&, platform::Window& w, platform::WindowEvent e) {
        if (e == platform::WindowEvent::CloseRequested && w.label() == "main")
            ++closes;
        return false;
    };
    hooks.commands = [&](platform::Invocation inv) {
        commands_seen.push_back(inv.command);
        if (inv.command == "status")
            inv.reply(true, R"({"version":"0.2.13"})");
        else if (inv.command == "fail")
            inv.reply(false, json::quote("Sign in to continue"));
        else if (inv.command == "emit_probe") {
            EXPECT_TRUE(app->emit("sync-progress", payload));
            // Off the main thread too.
            std::thread([&] { EXPECT_TRUE(app->emit("sync-progress", R"({"n":2})")); }).join();
            inv.reply(true, "null");
        } else if (inv.command == "report") {
            report = inv.args_json;
            inv.reply(true, "null");
        } else
            return false;
        return true;
    };
    auto status = run_until_done(ctx, std::move(hooks), "lantern-bridge-test", timer);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(report) << "the page never reported";
    auto out = json::parse(*report);
    ASSERT_TRUE(out) << *report;
    auto text = [&](const char* key) {
        const json::Value* v = out->find(key);
        return v ? json::compact(*v) : std::string("<missing>");
    };
    EXPECT_EQ(text("frozen"), "true");
    EXPECT_EQ(text("status"), R"({"version":"0.2.13"})");
    EXPECT_EQ(text("trapped"), R"({"version":"0.2.13"})");
    EXPECT_EQ(text("stolen"), "[]"); // no planted setter or toJSON saw the token
    EXPECT_EQ(text("notFound"), R"("Command Status not found")");
    EXPECT_EQ(text("failed"), R"("Sign in to continue")");
    EXPECT_EQ(text("failedType"), R"("string")");
    EXPECT_EQ(text("handler"), R"("undefined")");
    EXPECT_EQ(text("frameHandler"), R"("undefined")");
    EXPECT_EQ(
        text("relayed"),
        json::quote("7\n{\"ok\":false,\"error\":\"window.hide not allowed on window main\"}"));
    // Events arrive as data, unchanged, only while listened to.
    EXPECT_EQ(text("events"),
              "[{\"event\":\"sync-progress\",\"payload\":" + json::compact(*json::parse(payload)) +
                  "},{\"event\":\"sync-progress\",\"payload\":{\"n\":2}}]");
    EXPECT_EQ(text("eval"), R"("EvalError")");
    EXPECT_EQ(text("location"), R"("lantern://localhost/index.html")");
    EXPECT_EQ(text("ownFetch"), "true");
    EXPECT_EQ(text("otherFetch"), R"("refused")");
    EXPECT_EQ(closes, 1);
    // Nothing but the page's own requests reached the dispatch.
    EXPECT_EQ(commands_seen, (std::vector<std::string>{"status", "Status", "fail", "status",
                                                       "emit_probe", "emit_probe", "report"}));
}

// Under a window manager: the drag strip's double click toggles maximising (the window is made
// resizable for it and fixed again afterwards), and the page's minimise button minimises; a
// window that is not maximizable or not minimizable stays as it is.
TEST(Bridge, WindowButtonsUnderAWindowManager) {
    TempDir t;
    Process wm({"/usr/bin/openbox", "--sm-disable"}, t / "wm.err");
    ASSERT_TRUE(wait_until([] { return window_manager_running(); }, 5s)) << "openbox did not start";

    TempDir page;
    write_file(page / "index.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" "
               "href=\"s.css\"><script type=\"module\" src=\"w.js\"></script></head><body><div "
               "id=\"strip\" data-lantern-drag-region></div></body></html>");
    write_file(page / "s.css", "#strip { height: 40px; }");
    write_file(page / "w.js", R"JS(
const b = window.__LANTERN__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const strip = document.getElementById('strip');
const press = (detail) => strip.dispatchEvent(new MouseEvent('mousedown', { button: 0, detail, bubbles: true }));
await sleep(300);
press(2);
await b.core.invoke('measure', { step: 'maximised' });
press(2);
await b.core.invoke('measure', { step: 'restored' });
await b.window.getCurrentWindow().minimize();
await b.core.invoke('measure', { step: 'minimised' });
await b.window.getCurrentWindow().close();
)JS");
    auto pack = lantern_tools::pack_folder(page.path());
    ASSERT_TRUE(pack);
    lantern_tools::PackView view(*pack);

    config::WindowConfig fixed = config::main_window;
    fixed.maximizable = false;
    fixed.minimizable = false;
    struct Case {
        const char* name;
        config::WindowConfig window;
        std::map<std::string, std::string> expected; // after each step
    };
    const Case cases[] = {
        {"shipped",
         config::main_window,
         {{"maximised", "Geometry:1280x800"},
          {"restored", "Geometry:1000x640"},
          {"minimised", "hidden"}}},
        {"neither maximizable nor minimizable",
         fixed,
         {{"maximised", "Geometry:1000x640"},
          {"restored", "Geometry:1000x640"},
          {"minimised", "Geometry:1000x640"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context::Context ctx = context::inner(view.store());
        ctx.identifier = "com.mossbury.lantern.window-test";
        ctx.window = c.window;

        std::map<std::string, std::string> seen;
        platform::AppHooks hooks;
        guint timer = 0;
        hooks.setup = [&](std::shared_ptr<platform::App> app) -> std::expected<void, std::string> {
            timer = end_after_30_seconds(*app);
            return {};
        };
        std::mutex seen_lock;
        std::vector<std::thread> measuring;
        hooks.commands = [&](platform::Invocation inv) {
            if (inv.command != "measure")
                return false;
            auto args = json::parse(inv.args_json);
            const std::string step = args->find("step")->text.str();
            // Off the main loop, which has to carry the change out meanwhile; on a loaded machine
            // the window manager may take a while. A change that should not come is given a
            // second to show.
            measuring.emplace_back([&, step, reply = inv.reply] {
                const std::string& expected = c.expected.at(step);
                if (expected == "Geometry:1000x640" && step != "restored")
                    std::this_thread::sleep_for(1s);
                std::string state;
                wait_until(
                    [&] {
                        const std::string id = find_window(true);
                        state = id.empty() ? "hidden"
                                           : shell("xdotool getwindowgeometry " + id +
                                                   " | sed -n 3p | tr -d ' '");
                        return state == expected;
                    },
                    8s);
                {
                    std::lock_guard g(seen_lock);
                    seen[step] = state;
                }
                reply(true, "null");
            });
            return true;
        };
        auto status = run_until_done(ctx, std::move(hooks), "lantern-window-test", timer);
        for (auto& m : measuring)
            m.join();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(seen, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The real page, from the store compiled into the program, in-process with the launcher's own
// start-up hooks and command dispatch: it must come up, not just paint its loading veil.

namespace {

// Appended to the bridge script, so it runs at document start before any page script. It records
// policy refusals and script errors, reports what the page shows until the test is satisfied,
// then checks that the policy is in force here (eval refused, and the refusal seen) and closes
// the window the way the page's own button does.
const char* const page_probe_js = R"JS(
;(() => {
  'use strict';
  const bridge = window.__LANTERN__;
  if (!bridge) return;
  const violations = [];
  const errors = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile });
  }, true);
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled: ' + String(e.reason)));
  const logError = console.error.bind(console);
  console.error = (...args) => { errors.push(args.map(String).join(' ')); logError(...args); };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const byId = (id) => document.getElementById(id);
  const text = (id) => (byId(id) ? byId(id).textContent : null);
  const snapshot = () => ({
    veilDone: byId('loading') ? byId('loading').classList.contains('done') : null,
    primary: text('primary'),
    primaryDisabled: byId('primary') ? byId('primary').disabled : null,
    status: text('status'),
    wowPath: text('wow-path'),
    desktopVersion: text('desktop-version'),
    signInHidden: byId('sign-in') ? byId('sign-in').hidden : null,
    error: byId('error') && !byId('error').hidden ? byId('error').textContent : null,
    violations: violations.slice(),
    errors: errors.slice(),
  });
  const run = async () => {
    while ((await bridge.core.invoke('page_probe', snapshot())) !== 'enough') await sleep(100);
    const before = violations.length;
    let evaluated;
    try { eval('1'); evaluated = 'ran'; } catch (e) { evaluated = e.name; }
    for (let i = 0; i < 40 && violations.length === before; i++) await sleep(50);
    await bridge.core.invoke('page_probe_end', { ...snapshot(), eval: evaluated, violationsBefore: before });
    await bridge.window.getCurrentWindow().close();
  };
  document.addEventListener('DOMContentLoaded', () => { run().catch((e) => logError(e)); });
})();
)JS";

// Destroys whatever windows a failed run left, so that later tests do not find them.
void destroy_windows() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_APPLICATION_WINDOW(w->data))
            gtk_widget_destroy(GTK_WIDGET(w->data));
    }
    g_list_free(windows);
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

struct PageRun {
    std::expected<int, std::string> status = 0;
    std::vector<std::string> commands; // the page's, as dispatched
    std::optional<std::pair<bool, std::string>> status_reply;
    std::string last_seen;          // the probe's last report
    std::optional<std::string> end; // its final one
};

// Runs the launcher's application with its own hooks around a fresh data folder until the probe
// is satisfied or 30 seconds have passed.
PageRun run_real_page(const std::string& identifier) {
    // Shared with the replies, which come from the pool's workers.
    struct Seen {
        std::mutex lock;
        PageRun run;
    };
    auto seen = std::make_shared<Seen>();
    TempDir data;
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string previous_data = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    auto context = context::build_on_startup_thread(assets::embedded());
    if (!context) {
        seen->run.status = std::unexpected(context.error());
        return seen->run;
    }
    // A bus name of its own: the launcher's is left to the program the other tests start.
    context->identifier = identifier;
    context->bridge_script += page_probe_js;

    auto runtime = std::make_shared<commands::Runtime>();
    runtime->pool = std::make_shared<commands::BlockingPool>();
    platform::AppHooks hooks = launcher_hooks(runtime);
    guint timer = 0;

    auto setup = std::move(hooks.setup);
    hooks.setup = [&](std::shared_ptr<platform::App> app) -> std::expected<void, std::string> {
        timer = end_after_30_seconds(*app);
        return setup(std::move(app));
    };
    hooks.commands = [seen, dispatch = std::move(hooks.commands)](platform::Invocation inv) {
        if (inv.command == "page_probe") {
            // Enough once the page has lifted its veil and is idle after answering to `status`,
            // or as soon as anything went wrong.
            auto shown = json::parse(inv.args_json);
            auto is = [&](const char* key, bool value) {
                const json::Value* v = shown ? shown->find(key) : nullptr;
                return v && v->kind == json::Kind::Bool && v->boolean == value;
            };
            auto empty = [&](const char* key) {
                const json::Value* v = shown ? shown->find(key) : nullptr;
                return v && v->kind == json::Kind::Array && v->items.empty();
            };
            std::lock_guard g(seen->lock);
            seen->run.last_seen = inv.args_json;
            const bool enough =
                (is("veilDone", true) && is("primaryDisabled", false) && seen->run.status_reply) ||
                !empty("violations") || !empty("errors");
            inv.reply(true, enough ? R"("enough")" : "null");
            return true;
        }
        if (inv.command == "page_probe_end") {
            std::lock_guard g(seen->lock);
            seen->run.end = inv.args_json;
            inv.reply(true, "null");
            return true;
        }
        std::lock_guard g(seen->lock);
        seen->run.commands.push_back(inv.command);
        if (inv.command == "status") {
            inv.reply = [seen, reply = std::move(inv.reply)](bool ok, std::string value) {
                {
                    std::lock_guard held(seen->lock);
                    seen->run.status_reply.emplace(ok, value);
                }
                reply(ok, std::move(value));
            };
        }
        return dispatch(std::move(inv));
    };

    auto status = run_until_done(*context, std::move(hooks), "lantern-page-test", timer);
    destroy_windows();
    if (previous)
        ::setenv("XDG_DATA_HOME", previous_data.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    std::lock_guard g(seen->lock);
    seen->run.status = status;
    return seen->run;
}

} // namespace

// Signed out with no game folder, first with no secret service on the bus (the storage failure
// is shown, never taken for signed out), then with the real keyring.
TEST(Page, TheEmbeddedPageStartsAndShowsTheLauncherState) {
    struct Case {
        const char* name;
        bool keyring;
        const char* primary;
        const char* status;
        const char* error; // JSON
    };
    const Case cases[] = {
        {"no secret service", false, "Find WoW", "Select World of Warcraft or _forever_",
         "\"Mossbury\u2019s Lantern sent something unexpected (Could not access secure credential "
         "storage. Unlock it and try again.)\""},
        {"keyring", true, "Sign in", "Sign in with Discord", "null"},
    };
    ASSERT_FALSE(has_owner("org.freedesktop.secrets")) << "a secret service is already running";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Keyring> keyring;
        if (c.keyring) {
            keyring.emplace();
            ASSERT_TRUE(keyring->running());
        }
        PageRun run = run_real_page("com.mossbury.lantern.page-test" + std::to_string(++n));
        ASSERT_TRUE(run.status) << run.status.error();
        EXPECT_EQ(*run.status, 0) << "the page did not finish; last seen: " << run.last_seen;
        ASSERT_TRUE(run.end) << "the page never settled; last seen: " << run.last_seen;
        auto shown = json::parse(*run.end);
        ASSERT_TRUE(shown) << *run.end;
        auto text = [&](const char* key) {
            const json::Value* v = shown->find(key);
            return v ? json::compact(*v) : std::string("<missing>");
        };

        // The controller ran: it asked for `status` once, through the bridge, and rendered the
        // answer (the version is written from it).
        ASSERT_TRUE(run.status_reply) << *run.end;
        EXPECT_TRUE(run.status_reply->first) << run.status_reply->second;
        auto answer = json::parse(run.status_reply->second);
        ASSERT_TRUE(answer) << run.status_reply->second;
        auto member = [&](const char* key) {
            const json::Value* v = answer->find(key);
            return v ? json::compact(*v) : std::string("<missing>");
        };
        EXPECT_EQ(member("account"), "null");
        EXPECT_EQ(member("wow"), "null");
        EXPECT_EQ(std::count(run.commands.begin(), run.commands.end(), "status"), 1)
            << fmt::format("{}", fmt::join(run.commands, ", "));
        EXPECT_EQ(text("desktopVersion"), json::quote("Desktop v" + std::string(config::version)));

        EXPECT_EQ(text("veilDone"), "true");
        EXPECT_EQ(text("primary"), json::quote(c.primary));
        EXPECT_EQ(text("primaryDisabled"), "false");
        EXPECT_EQ(text("status"), json::quote(c.status));
        EXPECT_EQ(text("wowPath"), R"("Choose WoW Forever folder")");
        EXPECT_EQ(text("signInHidden"), "false");
        EXPECT_EQ(text("error"), c.error);
        EXPECT_EQ(text("errors"), "[]");

        // Nothing of the page was refused, while the policy is in force: eval is refused, and
        // the probe sees that refusal.
        EXPECT_EQ(text("violationsBefore"), "0") << text("violations");
        EXPECT_EQ(text("eval"), R"("EvalError")");
        const json::Value* refused = shown->find("violations");
        ASSERT_TRUE(refused && refused->items.size() == 1) << text("violations");
        EXPECT_EQ(json::compact(*refused->items[0].find("directive")), R"("script-src")");
    }
}

// A setup step that fails (as it does when no home folder is known) ends the run with a failure
// status and says why on standard error.
TEST(Bridge, AFailedSetupEndsTheRun) {
    TempDir page;
    write_file(page / "index.html", "<!DOCTYPE html><title>never shown</title>");
    auto pack = lantern_tools::pack_folder(page.path());
    ASSERT_TRUE(pack);
    lantern_tools::PackView view(*pack);
    context::Context ctx = context::inner(view.store());
    ctx.identifier = "com.mossbury.lantern.setup-test";

    platform::AppHooks hooks;
    bool asked = false;
    hooks.setup = [&](std::shared_ptr<platform::App>) -> std::expected<void, std::string> {
        asked = true;
        return std::unexpected(std::string("unknown path"));
    };
    hooks.commands = [](platform::Invocation) { return false; };
    char arg0[] = "lantern-setup-test";
    char* argv[] = {arg0, nullptr};
    testing::internal::CaptureStderr();
    auto status = platform::run_application(ctx, std::move(hooks), 1, argv);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(asked);
    EXPECT_NE(*status, 0);
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: unknown path\n"),
              std::string::npos)
        << err;

    // The page had begun loading beside the setup, and its view outlives the run: what it still
    // asks of the ended run (its page files) must not reach the application that is gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until)
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Xvfb offers only Mesa's software GL: the shell finds that out by itself and paints the page
// without compositing, with nothing set in the environment.
TEST(Rendering, SoftwareGlTurnsCompositingOffWithoutAnySetting) {
    ASSERT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
    ASSERT_EQ(std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"), nullptr);

    // The page asks WebKit whether it can draw 3D transforms, which it can only while compositing.
    TempDir page;
    write_script_page(page.path(), R"JS(
const b = window.__LANTERN__;
await b.core.invoke('report', { threeD: matchMedia('(-webkit-transform-3d)').matches });
await b.window.getCurrentWindow().close();
)JS");
    auto pack = lantern_tools::pack_folder(page.path());
    ASSERT_TRUE(pack);
    lantern_tools::PackView view(*pack);
    context::Context ctx = context::inner(view.store());
    ctx.identifier = "com.mossbury.lantern.rendering-test";

    std::optional<std::string> report, renderer;
    std::optional<WebKitHardwareAccelerationPolicy> policy;
    platform::AppHooks hooks;
    guint timer = 0;
    hooks.setup = [&](std::shared_ptr<platform::App> app) -> std::expected<void, std::string> {
        timer = end_after_30_seconds(*app);
        return {};
    };
    hooks.commands = [&](platform::Invocation inv) {
        if (inv.command != "report")
            return false;
        report = inv.args_json;
        // On the main loop, with the display open: what GL it offers, and the view's own
        // settings as the shell made them.
        renderer = platform::linux_gui::gl_renderer();
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            if (!GTK_IS_APPLICATION_WINDOW(w->data))
                continue;
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
            if (child && WEBKIT_IS_WEB_VIEW(child)) {
                policy = webkit_settings_get_hardware_acceleration_policy(
                    webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
            }
        }
        g_list_free(windows);
        inv.reply(true, "null");
        return true;
    };
    auto status = run_until_done(ctx, std::move(hooks), "lantern-rendering-test", timer);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(report) << "the page never reported";
    ASSERT_TRUE(renderer) << "Xvfb offers GL through Mesa";
    EXPECT_NE(renderer->find("llvmpipe"), std::string::npos) << *renderer;
    // The answer the view's settings were made by, begun before GTK opened the display, is the
    // one the display gives now.
    EXPECT_EQ(platform::linux_gui::display_renderer(), renderer);
    EXPECT_EQ(*report, R"({"threeD":false})");
    ASSERT_TRUE(policy);
    EXPECT_EQ(*policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// ---------------------------------------------------------------------------------------------
// The window as its configuration describes it.

namespace {

// The application window of this process and its web view (main thread).
GtkWindow* app_window() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next)
        if (GTK_IS_APPLICATION_WINDOW(w->data))
            found = GTK_WINDOW(w->data);
    g_list_free(windows);
    return found;
}

std::string css_colour(const GdkRGBA& rgba) {
    char* text = gdk_rgba_to_string(&rgba);
    std::string out = text;
    g_free(text);
    return out;
}

} // namespace

// The window is made from its configuration: the shipped one, and one that differs in each field
// the shell reads, so that a value the shell keeps as its own literal cannot pass for the
// configured one. Read back from GTK, from the X server and from the page.
TEST(Window, IsBuiltFromItsConfiguration) {
    config::WindowConfig other = config::main_window;
    other.title = "Lantern window test";
    other.width = 720.0;
    other.height = 450.0;
    other.centered = false;
    other.resizable = true;
    other.decorations = true;
    other.closable = false;
    other.shadow = false;
    other.zoom_shortcuts = true;
    other.background = {0x33, 0x66, 0x99, 255};
    struct Case {
        const char* name;
        config::WindowConfig window;
    };
    const Case cases[] = {{"shipped", config::main_window}, {"other", other}};

    TempDir page;
    write_script_page(page.path(), R"JS(
const b = window.__LANTERN__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const size = () => ({ width: innerWidth, height: innerHeight });
await b.core.invoke('measure', size());
await sleep(300);
await b.core.invoke('zoomed', size());
await b.window.getCurrentWindow().close();
await sleep(500);
await b.core.invoke('still_open', {});
)JS");
    auto pack = lantern_tools::pack_folder(page.path());
    ASSERT_TRUE(pack) << pack.error();
    lantern_tools::PackView view(*pack);

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const config::WindowConfig& cfg = c.window;
        context::Context ctx = context::inner(view.store());
        const std::string identifier = "com.mossbury.lantern.config-test" + std::to_string(++n);
        ctx.identifier = identifier;
        ctx.window = cfg;

        std::map<std::string, std::string> seen;
        std::mutex seen_lock;
        auto note = [&](const std::string& key, std::string value) {
            std::lock_guard g(seen_lock);
            seen[key] = std::move(value);
        };
        std::shared_ptr<platform::App> app;
        std::vector<std::thread> workers;
        platform::AppHooks hooks;
        guint timer = 0;
        hooks.setup = [&](std::shared_ptr<platform::App> a) -> std::expected<void, std::string> {
            app = std::move(a);
            timer = end_after_30_seconds(*app);
            return {};
        };
        hooks.commands = [&](platform::Invocation inv) {
            if (inv.command == "measure") {
                note("page", inv.args_json);
                // On the main loop: the window as GTK holds it.
                GtkWindow* w = app_window();
                if (!w)
                    return false;
                note("title", gtk_window_get_title(w));
                note("resizable", fmt::format("{}", gtk_window_get_resizable(w) != FALSE));
                note("decorated", fmt::format("{}", gtk_window_get_decorated(w) != FALSE));
                note("deletable", fmt::format("{}", gtk_window_get_deletable(w) != FALSE));
                GdkRGBA* window_bg = nullptr;
                gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET(w)),
                                      GTK_STATE_FLAG_NORMAL, GTK_STYLE_PROPERTY_BACKGROUND_COLOR,
                                      &window_bg, nullptr);
                note("window background", window_bg ? css_colour(*window_bg) : "none");
                if (window_bg)
                    gdk_rgba_free(window_bg);
                GdkRGBA view_bg;
                webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))),
                                                     &view_bg);
                note("view background", css_colour(view_bg));
                // Off it: the window as the X server has it, and the zoom keys pressed on it.
                workers.emplace_back([&, reply = inv.reply] {
                    const std::string id =
                        cfg.title == config::product_name
                            ? find_window(true)
                            : shell("xdotool search --onlyvisible --name '^Lantern window test$' "
                                    "2>/dev/null | head -n1");
                    note("geometry",
                         shell("xwininfo -id " + id +
                               " | sed -n 's/^ *\\(Absolute upper-left [XY]\\|Width\\|Height\\):"
                               " *//p' | tr '\\n' ' '"));
                    note("motif", shell("xprop -id " + id + " _MOTIF_WM_HINTS"));
                    note("size hints", shell("xprop -id " + id + " WM_NORMAL_HINTS"));
                    note("frame", shell("xprop -id " + id + " _GTK_FRAME_EXTENTS"));
                    shell("xdotool key --window " + id + " ctrl+plus ctrl+equal 2>/dev/null");
                    reply(true, "null");
                });
                return true;
            }
            if (inv.command == "zoomed" || inv.command == "still_open") {
                note(inv.command, inv.args_json);
                inv.reply(true, "null");
                if (inv.command == "still_open")
                    app->exit(0);
                return true;
            }
            return false;
        };
        auto status = run_until_done(ctx, std::move(hooks), "lantern-config-test", timer);
        for (auto& w : workers)
            w.join();
        destroy_windows();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, 0);

        const int width = static_cast<int>(cfg.width), height = static_cast<int>(cfg.height);
        const std::string size = fmt::format(R"({{"width":{},"height":{}}})", width, height);
        const std::string colour =
            fmt::format("rgb({},{},{})", cfg.background.r, cfg.background.g, cfg.background.b);
        EXPECT_EQ(seen["title"], cfg.title);
        EXPECT_EQ(seen["resizable"], fmt::format("{}", cfg.resizable));
        EXPECT_EQ(seen["decorated"], fmt::format("{}", cfg.decorations));
        EXPECT_EQ(seen["deletable"], fmt::format("{}", cfg.closable));
        EXPECT_EQ(seen["window background"], colour);
        EXPECT_EQ(seen["view background"], colour);
        // Centred on the 1280 × 800 screen, or where the screen puts it by itself.
        const int x = cfg.centered ? (1280 - width) / 2 : 0,
                  y = cfg.centered ? (800 - height) / 2 : 0;
        EXPECT_EQ(seen["geometry"], fmt::format("{} {} {} {}", x, y, width, height));
        EXPECT_EQ(seen["page"], size);
        EXPECT_EQ(seen["motif"].ends_with("0x2, 0x0, 0x0, 0x0, 0x0"), !cfg.decorations)
            << seen["motif"];
        EXPECT_EQ(seen["size hints"].find(fmt::format("maximum size: {} by {}", width, height)) !=
                      std::string::npos,
                  !cfg.resizable)
            << seen["size hints"];
        EXPECT_EQ(seen["frame"].ends_with("= 0, 0, 0, 0"), !cfg.shadow) << seen["frame"];
        // Two presses of the zoom-in keys: the page keeps its size unless the window has them.
        if (cfg.zoom_shortcuts)
            EXPECT_EQ(seen["zoomed"],
                      fmt::format(R"({{"width":{},"height":{}}})", static_cast<int>(width / 1.4),
                                  static_cast<int>(height / 1.4)));
        else
            EXPECT_EQ(seen["zoomed"], size);
        // The page's close closes the window only when it is closable.
        EXPECT_EQ(seen.contains("still_open"), !cfg.closable);
    }
}
