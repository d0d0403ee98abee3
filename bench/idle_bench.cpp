// What the launcher costs while the player is not using it: the processor time of the real
// launcher and all its web processes, in cores, over a stretch of seconds in four states:
//
//   visible, idle            the window shown and focused on the page after start-up
//   floor page               the same window and canvas size drawing one full-canvas image per
//                            frame at the scene's rate: what any animated page costs here
//   game running, unfocused  a stand-in game client runs and another window has the focus
//   minimised                the window minimised by the window manager
//
// It runs itself inside testing/gui-session (Xvfb and a private D-Bus session) with openbox as
// the window manager, in a fresh home folder whose settings name a game folder with a stand-in
// client, so the launcher sees the game start as it would see the real one.
//
//   bench_idle [--seconds N] [--launcher PATH]
#include "platform/data_dir.hpp"
#include "platform/linux/gui/gl_probe.hpp"
#include "platform/linux/rendering.hpp"
#include "config.hpp"
#include "settings.hpp"

#include "lantern_testing/desktop_session.hpp"
#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/temp_dir.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Status, Bool) would collide with the names of the headers above.
#include <X11/Xlib.h>

using namespace quorvane_launcher;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* floor_title = "Lantern idle floor";

// ---- The floor page, in a bare window and web view. -----------------------------------------

// The scene's box and canvas (1774 x 887 shown at 1000 x 500, 26 pixels above the window's top)
// over a still picture, and one drawImage of a whole prepared frame each time the scene's frame
// budget lets a frame through.
const char* const floor_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; width: 1000px; height: 640px; overflow: hidden; background: #0a0c15; }
.view { position: absolute; top: -26px; left: 0; width: 1000px; height: 500px; overflow: hidden; }
.view canvas { position: absolute; inset: 0; width: 100%; height: 100%; }
</style></head><body><div class="view"><canvas id="still" width="1774" height="887"></canvas>
<canvas id="scene" width="1774" height="887"></canvas></div><script>
function picture(canvas, hue) {
  const g = canvas.getContext("2d");
  const sky = g.createLinearGradient(0, 0, 0, 887);
  sky.addColorStop(0, `hsl(${hue} 60% 30%)`);
  sky.addColorStop(1, `hsl(${hue + 40} 50% 12%)`);
  g.fillStyle = sky;
  g.fillRect(0, 0, 1774, 887);
  for (let i = 0; i < 400; i++) {
    g.fillStyle = `hsl(${(hue + i * 7) % 360} 70% 60% / 0.3)`;
    g.beginPath();
    g.arc((i * 379) % 1774, (i * 211) % 887, 6 + (i % 40), 0, 2 * Math.PI);
    g.fill();
  }
}
picture(document.getElementById("still"), 210);
const frame = document.createElement("canvas");
frame.width = 1774;
frame.height = 887;
picture(frame, 30);
const ctx = document.getElementById("scene").getContext("2d");
let last = performance.now();
function tick(ms) {
  if (ms - last >= 1000 / 60 - 1) {
    last = ms;
    ctx.drawImage(frame, 0, 0);
  }
  requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
</script></body></html>)HTML";

int run_floor() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), floor_title);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 640);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    // The launcher's rendering mode, so both sides draw the same way on this machine.
    WebKitSettings* settings = webkit_settings_new();
    platform::linux_gui::choose_rendering(settings);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_widget_set_size_request(view, 1000, 640);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), floor_page, "about:blank");
    gtk_main();
    return 0;
}

// ---- Processes and their processor time. ----------------------------------------------------

using lantern_testing::Process;
using lantern_testing::shell;
using lantern_testing::wait_until;

// Processor seconds (user and system) of `root` and of every live process below it.
std::map<pid_t, double> tree_seconds(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, double> seconds;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, ppid, then utime and stime as fields 14 and 15 of the line.
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long long value = 0, ppid = 0, utime = 0, stime = 0;
        fields >> state >> ppid;
        for (int field = 5; field <= 13; ++field)
            fields >> value;
        fields >> utime >> stime;
        parent[pid] = static_cast<pid_t>(ppid);
        seconds[pid] = static_cast<double>(utime + stime) / tick;
    }
    ::closedir(proc);
    std::map<pid_t, double> tree;
    for (const auto& [pid, s] : seconds) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                tree[pid] = s;
                break;
            }
        }
    }
    return tree;
}

// Cores used by the tree over `span`: processes that started meanwhile count from zero.
double cores_over(pid_t root, std::chrono::seconds span) {
    const auto before = tree_seconds(root);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto after = tree_seconds(root);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double used = 0;
    for (const auto& [pid, s] : after) {
        auto was = before.find(pid);
        used += s - (was == before.end() ? 0.0 : was->second);
    }
    return used / wall;
}

// ---- Windows. ---------------------------------------------------------------------------------

std::string find_window(const std::string& name_pattern) {
    return shell("xdotool search --onlyvisible --name '" + name_pattern +
                 "' 2>/dev/null | head -n1");
}

bool window_manager_running(Display* d) {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type;
    int format;
    unsigned long items = 0, rest;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                           &format, &items, &rest, &data) != Success)
        return false;
    if (data)
        XFree(data);
    return items > 0;
}

// A plain window of another program, standing in for the game's own window: activating it takes
// the focus from the launcher as the game's window would.
class OtherWindow {
public:
    explicit OtherWindow(Display* d) : display_(d) {
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 200, 0, 0, 0);
        XStoreName(d, window_, "Stand-in game window");
        XMapWindow(d, window_);
        XSync(d, False);
    }
    ~OtherWindow() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }
    std::string id() const { return std::to_string(window_); }

private:
    Display* display_;
    Window window_;
};

// ---- The driver. ------------------------------------------------------------------------------

struct Options {
    int seconds = 20;
    std::string launcher = LANTERN_LAUNCHER_EXE;
};

int driver(const char* self, const Options& options) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_idle: no display\n");
        return 1;
    }
    lantern_testing::TempDir work;
    Process wm({"/usr/bin/openbox", "--sm-disable"}, work / "openbox.err");
    if (!wait_until([&] { return window_manager_running(display); }, 10s)) {
        std::fprintf(stderr, "bench_idle: openbox did not start\n");
        return 1;
    }

    // A game folder with a stand-in client, remembered in the launcher's settings.
    const fs::path root = work / "World of Warcraft" / "_forever_";
    lantern_testing::make_game_folder(root);
    auto data_dir = platform::data_directory(config::identifier);
    Settings settings;
    settings.wow_root = root;
    if (!data_dir || !settings.save(*data_dir)) {
        std::fprintf(stderr, "bench_idle: could not write the launcher's settings\n");
        return 1;
    }

    // A player's desktop has a secret service; without one the page would show its error.
    lantern_testing::Keyring keyring;
    if (!keyring.running()) {
        std::fprintf(stderr, "bench_idle: gnome-keyring did not start\n");
        return 1;
    }

    const auto span = std::chrono::seconds(options.seconds);
    gtk_init(nullptr, nullptr);
    const auto renderer = platform::linux_gui::gl_renderer();

    Process launcher({options.launcher}, work / "launcher.err");
    std::string window;
    if (!wait_until([&] { return !(window = find_window("^Mossbury.{1,3}s Lantern$")).empty(); },
                    30s)) {
        std::fprintf(stderr, "bench_idle: the launcher showed no window\n");
        return 1;
    }
    shell("xdotool windowactivate --sync " + window + " 2>/dev/null");
    // Past the loading veil and the first refresh.
    std::this_thread::sleep_for(6s);
    const double idle = cores_over(launcher.pid(), span);

    double game = 0;
    {
        lantern_testing::RunningProgram client(lantern_testing::game_executable(root), {"1000"});
        OtherWindow other(display);
        shell("xdotool windowactivate --sync " + other.id() + " 2>/dev/null");
        // The watch polls every 2 s; the page then hears "game-running".
        std::this_thread::sleep_for(5s);
        game = cores_over(launcher.pid(), span);
    }

    shell("xdotool windowactivate --sync " + window + " 2>/dev/null");
    std::this_thread::sleep_for(3s);
    shell("xdotool windowminimize --sync " + window + " 2>/dev/null");
    std::this_thread::sleep_for(3s);
    const double minimised = cores_over(launcher.pid(), span);
    launcher.stop();

    double floor = 0;
    {
        Process page({self, "--floor"}, work / "floor.err");
        std::string id;
        if (!wait_until([&] { return !(id = find_window(floor_title)).empty(); }, 30s)) {
            std::fprintf(stderr, "bench_idle: the floor page showed no window\n");
            return 1;
        }
        shell("xdotool windowactivate --sync " + id + " 2>/dev/null");
        std::this_thread::sleep_for(4s);
        floor = cores_over(page.pid(), span);
        page.stop();
    }
    wm.stop();
    XCloseDisplay(display);

    const double ratio = floor > 0 ? idle / floor : -1;
    std::printf("GL renderer: %s; compositing %s\n", renderer ? renderer->c_str() : "none",
                platform::software_renderer(renderer ? std::optional<std::string_view>(*renderer)
                                                     : std::nullopt)
                    ? "off"
                    : "WebKit's default");
    std::printf("processor use over %d s, launcher and its web processes, in cores\n",
                options.seconds);
    std::printf("%-44s %8s   %s\n", "state", "cores", "target");
    std::printf("%-44s %8.3f   %s\n", "visible, idle", idle, "< 0.35, at most 1.5x the floor");
    std::printf("%-44s %8.3f\n", "floor page (one full-canvas image a frame)", floor);
    std::printf("%-44s %8.2f   %s\n", "ratio visible idle / floor", ratio, "<= 1.50");
    std::printf("%-44s %8.3f   %s\n", "game running, window unfocused", game, "< 0.02");
    std::printf("%-44s %8.3f   %s\n", "minimised", minimised, "0");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool inside = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--floor")
            return run_floor();
        if (arg == "--inside")
            inside = true;
        else if (arg == "--seconds" && i + 1 < argc)
            options.seconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--launcher" && i + 1 < argc)
            options.launcher = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_idle [--seconds N] [--launcher PATH]\n");
            return 2;
        }
    }
    if (!inside) {
        // Its own display, bus and home folder, so the user's desktop is never measured or touched.
        std::vector<std::string> args{LANTERN_SOURCE_DIR "/testing/gui-session",
                                      fs::read_symlink("/proc/self/exe").string(), "--inside"};
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& a : args)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        std::perror("bench_idle: could not start testing/gui-session");
        return 1;
    }
    return driver(fs::read_symlink("/proc/self/exe").c_str(), options);
}
