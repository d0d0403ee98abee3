// The application shell against the floor of its design, under a display (run it inside
// testing/gui-session):
//
//   start-up   from spawning the process to the page's first command, median of 5
//   memory     resident memory of the process and its web processes once the page has loaded,
//              median of 5
//   invokes    1,000 sequential and 1,000 concurrent invokes, page to native and back
//
// The launcher runs with its real assembly (`run`: context on the start-up thread, GtkApplication,
// the scheme with its policy, the bridge with token and envelope, the dispatch and its pool). The
// floor is the same page in a bare GtkWindow with a WebKitWebView, the same scheme serving the
// same embedded files, and a bridge that posts straight to a handler answering on the main loop.
// Both sides choose their rendering (the renderer probe and the compositing it gives) through the
// one function the shell uses, so the ratios measure what the shell adds; each side's choice is
// printed.
//
// With --steps it also prints when each start-up step of both sides began and ended, counted
// from spawning the process (medians of the 5 start-ups), steps that overlap included.
#include "asset_pack.hpp"
#include "asset_store.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "platform/application.hpp"
#include "platform/linux/gui/gl_probe.hpp"
#include "platform/processes.hpp"
#include "platform/startup_steps.hpp"
#include "startup.hpp"
#include "state.hpp"

#include "qv_core/json.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

extern char** environ;

using namespace quorvane_launcher;
namespace fs = std::filesystem;
namespace json = qv_core::json;

namespace {

// Stays -1 in the driver, where report() then writes nothing. A child sets it to 3, the descriptor
// on which run_child places the pipe's write end.
int report_fd = -1; // the driver's pipe, in the measured child

void report(const std::string& text) {
    // The driver splits its input at newlines, so each report ends in one. Text and newline go out
    // in a single write, which keeps a short line whole when two threads report.
    std::string line = text + "\n";
    if (report_fd >= 0 && ::write(report_fd, line.data(), line.size()) < 0)
        std::perror("write");
}

long long monotonic_ns(platform::StepClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One line per step; the driver counts the times from its spawn (the same monotonic clock).
void report_step(const platform::StepTime& step) {
    report(
        fmt::format("step {} {} {}", monotonic_ns(step.begin), monotonic_ns(step.end), step.name));
}

// The rendering a side ran with: the renderer its choice was made by and its view's policy.
void report_rendering(WebKitWebView* view) {
    const auto& renderer = platform::linux_gui::display_renderer();
    report(fmt::format(
        "rendering compositing policy {}, renderer {}",
        platform::linux_gui::policy_name(
            webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view))),
        renderer ? *renderer : std::string("none (no GL)")));
}

// The web view of this process's one window (main thread).
WebKitWebView* the_web_view() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next) {
        GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child))
            found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

// Resident memory of `root` and every process below it, in KiB.
long tree_rss_kib(pid_t root) {
    // Parents and sizes are collected for the whole system first, because /proc lists processes in
    // no useful order for walking a tree. The sum is taken afterwards.
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        // Entries such as "self" or "meminfo" turn into 0 here and are skipped.
        if (pid <= 0)
            continue;
        // A process may end between the listing and this open. The stream then yields no lines and
        // the process simply stays out of both maps.
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("PPid:"))
                parent[pid] = std::atoi(line.c_str() + 5);
            // The offset skips the label and atol skips the blanks after it, so "VmRSS:   2048 kB"
            // gives 2048. Kernel threads have no such line and add nothing.
            if (line.starts_with("VmRSS:"))
                rss[pid] = std::atol(line.c_str() + 6);
        }
    }
    ::closedir(proc);
    long total = 0;
    for (const auto& [pid, kib] : rss) {
        // Climbs from each process towards init and counts it if the climb meets root. With root
        // 100, process 140 under 120 under 100 counts; a chain that reaches 1 or an unknown parent
        // does not. Root itself matches on the first step.
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                total += kib;
                break;
            }
        }
    }
    return total;
}

// After the first command: let the page finish loading, then report the memory and end.
void settle_and_exit(int status_on_main) {
    // The wait runs on its own detached thread because the caller is on the path that answers the
    // page; sleeping there would stop the loading that is to be measured.
    std::thread([status_on_main] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        report(fmt::format("rss {}", tree_rss_kib(::getpid())));
        // _exit runs no destructors or exit handlers and does not flush stdio, so buffered output
        // has to be flushed by hand first.
        std::fflush(nullptr);
        ::_exit(status_on_main);
    }).detach();
}

// ---- The floor: a bare window and web view. ---------------------------------------------------

const char* const floor_bridge = R"JS((() => {
  const h = window.webkit.messageHandlers.bench;
  const post = h.postMessage.bind(h);
  const win = { minimize: () => Promise.resolve(), close: () => Promise.resolve() };
  window.__LANTERN__ = Object.freeze({
    core: { invoke: (command, args) => post(JSON.stringify({ command, args })).then((t) => {
      const r = JSON.parse(t); if (r.ok) return r.value; throw r.error; }) },
    event: { listen: () => Promise.resolve(() => {}) },
    window: { getCurrentWindow: () => win },
  });
})();)JS";

struct Floor {
    const assets::AssetStore* store;
    std::function<void(const std::string&)> on_message;
    std::optional<platform::StepClock::time_point> load_started; // until the first message
};

int run_floor(const assets::AssetStore& store, std::function<void(const std::string&)> on_message) {
    platform::StepObserver steps = report_step;
    // As early as the launcher begins it, and answered the same way.
    platform::linux_gui::start_renderer_probe(steps);
    {
        platform::TimedStep step(steps, "GTK init");
        gtk_init(nullptr, nullptr);
    }
    std::optional<platform::TimedStep> window_step(std::in_place, steps, "window and web view");
    static Floor floor;
    floor.store = &store;
    floor.on_message = std::move(on_message);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 640);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        web, "lantern",
        [](WebKitURISchemeRequest* request, gpointer) {
            auto served =
                assets::serve(*floor.store, webkit_uri_scheme_request_get_path(request), "");
            auto* body = new std::string(std::move(served->body));
            GBytes* bytes = g_bytes_new_with_free_func(
                body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                body);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            webkit_uri_scheme_request_finish(request, stream,
                                             static_cast<gint64>(g_bytes_get_size(bytes)),
                                             std::string(served->content_type).c_str());
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "lantern");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lantern");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                         if (floor.load_started) {
                             report_step({"page load to first command", *floor.load_started,
                                          platform::StepClock::now()});
                             floor.load_started.reset();
                         }
                         char* text = jsc_value_to_string(value);
                         floor.on_message(text);
                         g_free(text);
                         JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value),
                                                                 R"({"ok":true,"value":false})");
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench",
                                                                           nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(floor_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    WebKitSettings* settings = webkit_settings_new();
    platform::linux_gui::choose_rendering(settings);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                content, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    window_step.reset();
    floor.load_started = platform::StepClock::now();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "lantern://localhost/index.html");
    gtk_main();
    return 0;
}

// ---- The measured children. -----------------------------------------------------------------

// The first command reached the native side: on the main loop, from inside its handler.
void first_command() {
    report("first");
    report_rendering(the_web_view());
    settle_and_exit(0);
}

int child_launcher_startup() {
    Assembly assembly = built_in_assembly();
    assembly.steps = [](const platform::StepTime& step) {
        report_step(step);
        if (step.name == "page load to first command")
            first_command();
    };
    char arg0[] = "quorvane-launcher";
    char* argv[] = {arg0, nullptr};
    auto status = run(1, argv, std::move(assembly));
    return status ? *status : 1;
}

int child_floor_startup() {
    bool first = true;
    return run_floor(assets::embedded(), [first](const std::string&) mutable {
        if (!first)
            return;
        first = false;
        first_command();
    });
}

// The invoke page: 1,000 sequential, then 1,000 at once, of a command that answers at once.
const char* const invoke_page = R"JS(
const b = window.__LANTERN__;
const seq0 = performance.now();
for (let i = 0; i < 1000; i++) await b.core.invoke('game_running');
const seq = performance.now() - seq0;
const par0 = performance.now();
await Promise.all(Array.from({ length: 1000 }, () => b.core.invoke('game_running')));
const par = performance.now() - par0;
await b.core.invoke('report', { seq, par });
)JS";

// Writes the two-file page to a temporary folder, packs it and removes the folder. The process id
// in the name keeps children that run side by side apart.
lantern_tools::Pack invoke_pack() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("shell-bench-{}", ::getpid());
    fs::create_directories(dir);
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // pack_folder reads it. The script is loaded as a module because invoke.js uses await at top
    // level.
    std::ofstream(dir / "index.html")
        << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script type=\"module\" "
           "src=\"invoke.js\"></script></head><body></body></html>";
    std::ofstream(dir / "invoke.js") << invoke_page;
    auto pack = lantern_tools::pack_folder(dir);
    fs::remove_all(dir);
    return *pack;
}

int child_launcher_invokes() {
    // Static, like the view, so that both last as long as the application. The view is built on
    // the pack and must come after it.
    static auto pack = invoke_pack();
    static lantern_tools::PackView view(pack);
    auto runtime = std::make_shared<commands::Runtime>();
    runtime->pool = std::make_shared<commands::BlockingPool>();
    const fs::path data =
        fs::temp_directory_path() / fmt::format("shell-bench-data-{}", ::getpid());
    runtime->manage(std::make_shared<Launcher>(data, Settings{}, platform::system_processes()));
    platform::AppHooks hooks;
    hooks.setup =
        [runtime](std::shared_ptr<platform::App> app) -> std::expected<void, std::string> {
        runtime->app = std::move(app);
        return {};
    };
    // "report" is the benchmark's own command and is caught before the dispatch. The 2,000
    // game_running calls take the launcher's normal route through commands::dispatch.
    hooks.commands = [runtime](platform::Invocation inv) {
        if (inv.command == "report") {
            report("invokes " + inv.args_json);
            std::fflush(nullptr);
            ::_exit(0);
        }
        return commands::dispatch(runtime, std::move(inv));
    };
    // Serves the benchmark page in place of the launcher's embedded one.
    context::Context ctx = context::inner(view.store());
    ctx.identifier = "com.mossbury.lantern.bench";
    char arg0[] = "shell-bench";
    char* argv[] = {arg0, nullptr};
    auto status = platform::run_application(ctx, std::move(hooks), 1, argv);
    return status ? *status : 1;
}

int child_floor_invokes() {
    static auto pack = invoke_pack();
    static lantern_tools::PackView view(pack);
    static auto store = view.store();
    return run_floor(store, [](const std::string& text) {
        // The bridge sends the command name in quotes, so a plain search tells the report from
        // game_running and spares the timed calls a JSON parse.
        if (text.find("\"report\"") != std::string::npos) {
            auto v = json::parse(text);
            // Sends only the arguments, which gives the same "invokes {...}" line as the launcher
            // child, so invokes_of reads both.
            report("invokes " + json::compact(*v->find("args")));
            std::fflush(nullptr);
            ::_exit(0);
        }
    });
}

// ---- The driver. ------------------------------------------------------------------------------

// A start-up step as the driver saw it: milliseconds from the spawn.
struct Span {
    std::string name;
    double begin_ms, end_ms;
};

struct Run {
    std::vector<std::string> lines;
    double first_ms = -1;
    std::vector<Span> steps;
};

Run run_child(const char* self, const char* mode) {
    int fds[2];
    if (::pipe(fds) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = platform::StepClock::now();
    // The child times its own start from here.
    std::string spawned = std::to_string(monotonic_ns(start));
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), spawned.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0)
        std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Run run;
    std::string buffer;
    char chunk[512];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0)
            break;
        ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line == "first") {
                run.first_ms =
                    std::chrono::duration<double, std::milli>(platform::StepClock::now() - start)
                        .count();
            }
            const double start_ns = static_cast<double>(monotonic_ns(start));
            long long begin = 0, end = 0;
            int name_at = 0;
            if (std::sscanf(line.c_str(), "step %lld %lld %n", &begin, &end, &name_at) == 2 &&
                name_at > 0) {
                run.steps.push_back({line.substr(static_cast<std::size_t>(name_at)),
                                     (static_cast<double>(begin) - start_ns) / 1e6,
                                     (static_cast<double>(end) - start_ns) / 1e6});
            }
            run.lines.push_back(line);
        }
    }
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return run;
}

double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    // Five values give index 2, the third smallest. Failed runs are -1 and sort to the front: one
    // failure among 100, 110, 120 and 130 gives 110, and three failures give -1.
    return v[v.size() / 2];
}

std::string rendering_of(const Run& run) {
    for (const auto& l : run.lines)
        if (l.starts_with("rendering "))
            return l.substr(10);
    return "not reported";
}

// Each step's median begin and end over `runs`, in the order the steps begin.
void print_steps(const char* side, const std::vector<Run>& runs) {
    std::vector<std::string> names;
    for (const auto& run : runs)
        for (const auto& s : run.steps)
            if (std::ranges::find(names, s.name) == names.end())
                names.push_back(s.name);
    std::vector<Span> medians;
    for (const auto& name : names) {
        std::vector<double> begins, ends;
        for (const auto& run : runs) {
            for (const auto& s : run.steps) {
                if (s.name == name) {
                    begins.push_back(s.begin_ms);
                    ends.push_back(s.end_ms);
                    break;
                }
            }
        }
        medians.push_back({name, median(begins), median(ends)});
    }
    std::ranges::sort(medians, {}, &Span::begin_ms);
    std::printf("\n%s start-up steps, ms from spawn (median of %zu)  %8s %8s %8s\n", side,
                runs.size(), "from", "to", "took");
    for (const auto& m : medians)
        std::printf("  %-44s %8.1f %8.1f %8.1f\n", m.name.c_str(), m.begin_ms, m.end_ms,
                    m.end_ms - m.begin_ms);
}

// Turns the reported KiB into MiB, so "rss 204800" becomes 200. Without such a line the result is
// -1.
double rss_of(const Run& run) {
    for (const auto& l : run.lines)
        if (l.starts_with("rss "))
            return std::atof(l.c_str() + 4) / 1024.0;
    return -1;
}

std::pair<double, double> invokes_of(const Run& run) {
    for (const auto& l : run.lines) {
        if (!l.starts_with("invokes "))
            continue;
        auto v = json::parse(l.substr(8));
        if (!v)
            break;
        return {std::atof(v->find("seq")->text.str().c_str()),
                std::atof(v->find("par")->text.str().c_str())};
    }
    return {-1, -1};
}

int driver(const char* self, bool steps) {
    std::vector<double> start_l, start_f, rss_l, rss_f;
    std::vector<Run> runs_l, runs_f;
    for (int i = 0; i < 5; ++i) {
        // A fresh data folder each time would hide the web view's own caches; both sides share
        // the session's HOME, so both start warm after the first round.
        Run l = run_child(self, "launcher-startup");
        Run f = run_child(self, "floor-startup");
        start_l.push_back(l.first_ms);
        start_f.push_back(f.first_ms);
        rss_l.push_back(rss_of(l));
        rss_f.push_back(rss_of(f));
        runs_l.push_back(std::move(l));
        runs_f.push_back(std::move(f));
    }
    std::vector<double> seq_l, par_l, seq_f, par_f;
    for (int i = 0; i < 5; ++i) {
        auto [sl, pl] = invokes_of(run_child(self, "launcher-invokes"));
        auto [sf, pf] = invokes_of(run_child(self, "floor-invokes"));
        seq_l.push_back(sl);
        par_l.push_back(pl);
        seq_f.push_back(sf);
        par_f.push_back(pf);
    }
    auto ratio = [](double a, double b) { return b > 0 && a >= 0 ? a / b : -1; };
    std::printf("launcher ran with %s\n", rendering_of(runs_l.back()).c_str());
    std::printf("floor ran with    %s\n", rendering_of(runs_f.back()).c_str());
    std::printf("%-42s %12s %12s %8s\n", "median of 5", "launcher", "floor", "ratio");
    std::printf("%-42s %12.0f %12.0f %8.2f\n", "start-up to first command (ms)", median(start_l),
                median(start_f), ratio(median(start_l), median(start_f)));
    std::printf("%-42s %12.1f %12.1f %8.2f\n", "resident memory, with web processes (MiB)",
                median(rss_l), median(rss_f), ratio(median(rss_l), median(rss_f)));
    std::printf("%-42s %12.1f %12.1f %8.2f\n", "1,000 sequential invokes (ms)", median(seq_l),
                median(seq_f), ratio(median(seq_l), median(seq_f)));
    std::printf("%-42s %12.1f %12.1f %8.2f\n", "1,000 concurrent invokes (ms)", median(par_l),
                median(par_f), ratio(median(par_l), median(par_f)));
    if (steps) {
        print_steps("launcher", runs_l);
        print_steps("floor", runs_f);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const auto entered = platform::StepClock::now();
    if (argc == 1 || argv[1] == std::string_view("--steps"))
        return driver(argv[0], argc > 1);
    report_fd = 3;
    if (argc > 2)
        report(fmt::format("step {} {} process start", argv[2], monotonic_ns(entered)));
    const std::string mode = argv[1];
    if (mode == "launcher-startup")
        return child_launcher_startup();
    if (mode == "floor-startup")
        return child_floor_startup();
    if (mode == "launcher-invokes")
        return child_launcher_invokes();
    if (mode == "floor-invokes")
        return child_floor_invokes();
    std::fprintf(stderr, "usage: shell_bench [--steps] (inside testing/gui-session)\n");
    return 2;
}
