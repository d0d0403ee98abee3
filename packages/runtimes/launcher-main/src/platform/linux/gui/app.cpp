// The application on GTK 3 and WebKitGTK 4.1: GtkApplication for the single instance, one window
// with a web view that serves the embedded page from the launcher's own URI scheme, the script
// message handler that carries the page's requests, and events sent back as data.
#include "platform/application.hpp"

#include "asset_store.hpp"
#include "bridge.hpp"
#include "commands.hpp"
#include "diagnostics.hpp"
#include "gl_probe.hpp"
#include "main_loop.hpp"
#include "tray.hpp"

#include "qv_core/json.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvane_launcher::platform::linux_gui {

namespace {

namespace json = qv_core::json;

// The zoom keys' step and bounds, when the window has them.
constexpr double zoom_step = 0.2, min_zoom = 0.2, max_zoom = 10.0;

// Copies the message before g_clear_error frees it. The clearing also sets the caller's pointer
// back to null, which GLib demands before the same variable goes into another call.
std::string take_error(GError*& error, std::string_view fallback) {
    std::string text = error ? error->message : std::string(fallback);
    g_clear_error(&error);
    return text;
}

// The session bus connection, made on a thread of its own while GTK starts: GApplication's
// registration then takes the connection GLib already holds (or waits for the one being made)
// instead of making it on the main thread.
void connect_session_bus_early(const StepObserver& steps) {
    try {
        std::thread([steps] {
            TimedStep step(steps, "session bus connection");
            // GLib keeps the bus only while someone holds it; the application takes its own.
            static GDBusConnection* const held =
                g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            (void)held;
        }).detach();
    } catch (const std::system_error&) {
        // The registration connects by itself.
    }
}

std::expected<void, std::string> prepare(std::string_view program, const StepObserver& steps) {
    static std::optional<std::expected<void, std::string>> prepared;
    if (prepared)
        return *prepared;
    connect_session_bus_early(steps);
    start_renderer_probe(steps);
    g_set_prgname(std::string(program).c_str());
    // Checked before GTK gets the chance to end the process with its own warning.
    bool display = false;
    {
        TimedStep step(steps, "GTK init");
        display = gtk_init_check(nullptr, nullptr);
    }
    if (!display) {
        auto named = [](const char* name) {
            const char* v = std::getenv(name);
            return v && *v ? fmt::format("{}={}", name, v) : fmt::format("{} not set", name);
        };
        prepared = std::unexpected(fmt::format("cannot open a display ({}, {})", named("DISPLAY"),
                                               named("WAYLAND_DISPLAY")));
        return *prepared;
    }
    start_renderer_probe(steps); // when none was begun: GTK may still have opened X11
    prepared.emplace();
    return *prepared;
}

class GtkApp;

// Holds no GTK pointer of its own: each operation asks the GtkApp for the window on the main loop
// and fails once that is closed. The reference to the application is a plain one, so a MainWindow
// must not be used after its GtkApp is gone.
class MainWindow final : public Window {
public:
    explicit MainWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}
    std::string_view label() const override { return label_; }
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> hide() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> set_focus() override;

private:
    template <class F> std::expected<void, std::string> with_window(F&& f);
    GtkApp& app_;
    std::string label_;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(const context::Context& ctx, AppHooks hooks) : ctx_(ctx), hooks_(std::move(hooks)) {}
    // The window may outlive the application object (a test runs several in one process): none
    // of its callbacks may reach this one afterwards.
    ~GtkApp() override {
        // The pending idle carries a raw pointer to this object, so it has to go first.
        if (refix_size_)
            g_source_remove(refix_size_);
        // `window_` keeps its old value after the window is destroyed, so the flag tells whether
        // it may still be touched. `view_` needs no flag, as the "destroy" handler sets it to
        // null.
        if (window_alive_)
            g_signal_handlers_disconnect_by_data(window_, this);
        if (view_)
            g_signal_handlers_disconnect_by_data(view_, this);
        if (bus_)
            g_object_unref(bus_);
    }

    std::expected<int, std::string> run(int argc, char** argv);

    // App
    std::shared_ptr<Window> window(std::string_view label) override {
        // `main_` stays set after the window is closed, so a matching label is not enough: without
        // the `window_alive_` test a caller would get a handle whose operations all fail.
        std::lock_guard guard(lock_);
        if (main_ && main_->label() == label && window_alive_)
            return main_;
        return nullptr;
    }
    std::expected<void, std::string> add_tray(TraySetup setup) override {
        // The check for a duplicate id and the insertion run in one main-loop job, so two callers
        // adding the same id cannot both pass the check. Capturing by reference relies on on_main
        // returning after the job is done. A second item with id "a" gives "tray a exists".
        return on_main([&]() -> std::expected<void, std::string> {
            if (has_tray(setup.id))
                return std::unexpected(fmt::format("tray {} exists", setup.id));
            auto item = create_tray(std::move(setup));
            if (!item)
                return std::unexpected(item.error());
            // Locked only here because has_tray above takes the same mutex, which is not
            // recursive: holding it over the whole job would deadlock.
            std::lock_guard guard(lock_);
            trays_.push_back(std::move(*item));
            return {};
        });
    }
    bool has_tray(std::string_view id) override {
        std::lock_guard guard(lock_);
        for (const auto& t : trays_)
            if (t->id() == id)
                return true;
        return false;
    }
    void exit(int status) override {
        // The status is stored before the quit, as run() reads it once the event loop has ended.
        // The call itself returns without waiting for that.
        post([self = shared_from_this(), status] {
            self->exit_status_ = status;
            g_application_quit(G_APPLICATION(self->gapp_));
        });
    }
    void restart(std::function<void()> then) override {
        // Only notes the callback and ends the loop; run() then sees `restart_` set, tears the
        // application down and calls it. A restart therefore takes precedence over a status set by
        // exit().
        post([self = shared_from_this(), then = std::move(then)]() mutable {
            self->restart_ = std::move(then);
            g_application_quit(G_APPLICATION(self->gapp_));
        });
    }
    std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
        // Checked in the caller's thread so that a bad payload is reported here. Success means
        // only that the event was queued: deliver drops it when the view is gone by then.
        if (!json::valid_utf8(payload) || !json::parse(payload)) {
            return std::unexpected(std::string("event payload is not JSON"));
        }
        post([self = shared_from_this(), name = std::string(name), payload = std::move(payload)] {
            self->deliver(name, payload);
        });
        return {};
    }
    std::expected<std::optional<std::filesystem::path>, std::string>
    pick_folder(std::string title, std::optional<std::filesystem::path> start) override;
    std::expected<void, std::string> open_url(std::string_view url) override {
        // Only web pages go to the browser: an address from outside must not open files or
        // start other handlers.
        if (!url.starts_with("https://") && !url.starts_with("http://")) {
            return std::unexpected(std::string("only web addresses are opened"));
        }
        // Copied into a string because a string_view need not end in a null character, which the
        // GIO call requires.
        return on_main([url = std::string(url)]() -> std::expected<void, std::string> {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
                return std::unexpected(take_error(error, "no handler"));
            }
            return {};
        });
    }

    // Goes by the flag, since `window_` still holds the old address after destruction. Callers use
    // the pointer on the main loop, where the window cannot go away between this call and the next
    // statement.
    GtkWindow* gtk_window() const { return window_alive_ ? GTK_WINDOW(window_) : nullptr; }

private:
    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
    void end_for_restart();
    void start();
    void create_window();
    void deliver(const std::string& name, const std::string& payload);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void window_request(bridge::WindowOp op);
    void serve(WebKitURISchemeRequest* request);

    const context::Context& ctx_;
    AppHooks hooks_;
    GtkApplication* gapp_ = nullptr;
    // The primary instance's bus connection, held from registration on: the application lets
    // go of its own when its run ends, and a restart still has to give the name back.
    GDBusConnection* bus_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> window_alive_{false}; // read from workers
    bool started_ = false;
    bool maximized_ = false;
    guint refix_size_ = 0; // the pending idle that makes the window fixed again, if any
    int exit_status_ = 0;
    std::optional<StepClock::time_point> load_started_; // until the page's first command
    std::function<void()> restart_; // set when the event loop ends for a restart
    // The last button press on the view: a drag starts from it.
    bool have_press_ = false;
    // The press in root-window coordinates, with the event's time, as gtk_window_begin_move_drag
    // expects them.
    guint press_button_ = 0;
    gint press_x_ = 0, press_y_ = 0;
    guint32 press_time_ = 0;

    // Guards `main_` and `trays_`. Release it before calling a hook, since a hook may call
    // window() or has_tray(), which lock it again.
    std::mutex lock_;
    std::shared_ptr<MainWindow> main_;
    std::vector<std::unique_ptr<TrayItem>> trays_;
};

template <class F> std::expected<void, std::string> MainWindow::with_window(F&& f) {
    // The window is looked up inside the main-loop job, not before it: a window closed while the
    // job was waiting yields the error instead of a dangling pointer.
    return on_main([&]() -> std::expected<void, std::string> {
        GtkWindow* w = app_.gtk_window();
        if (!w)
            return std::unexpected(std::string("the window main was closed"));
        f(w);
        return {};
    });
}

std::expected<void, std::string> MainWindow::show() {
    return with_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
std::expected<void, std::string> MainWindow::hide() {
    return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
std::expected<void, std::string> MainWindow::unminimize() {
    return with_window([](GtkWindow* w) { gtk_window_deiconify(w); });
}
std::expected<void, std::string> MainWindow::set_focus() {
    return with_window([](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}

std::expected<int, std::string> GtkApp::run(int argc, char** argv) {
    // The window's class (WM_CLASS, the Wayland app id) is the application id, as the desktop
    // entry's StartupWMClass: the task switcher then shows the entry's name and icon. (GTK sets
    // the class part again when it starts up: see start.)
    const std::string id(ctx_.identifier);
    if (auto prepared = prepare(id, hooks_.steps); !prepared)
        return std::unexpected(prepared.error());
    g_set_prgname(id.c_str());
    gapp_ = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(gapp_, "command-line", G_CALLBACK(on_command_line), this);
    // Activation over D-Bus (a desktop launcher opening the running application) restores the
    // window like a second launch does.
    g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<GtkApp*>(data);
                         if (self->started_ && self->hooks_.second_launch) {
                             self->hooks_.second_launch(*self, {}, {});
                         }
                     }),
                     this);
    GError* error = nullptr;
    bool registered = false;
    {
        TimedStep step(hooks_.steps, "application registration");
        registered = g_application_register(G_APPLICATION(gapp_), nullptr, &error);
    }
    if (!registered) {
        std::string text = take_error(error, "could not register the application");
        g_object_unref(gapp_);
        return std::unexpected(text);
    }
    if (!g_application_get_is_remote(G_APPLICATION(gapp_))) {
        bus_ = g_application_get_dbus_connection(G_APPLICATION(gapp_));
        if (bus_) {
            g_object_ref(bus_);
        } else {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            std::string why = bus ? "not connected" : take_error(error, "unknown");
            if (bus)
                g_object_unref(bus);
            diagnose("no session bus, so a second launch will not find this one ({})", why);
        }
    }
    int status = g_application_run(G_APPLICATION(gapp_), argc, argv);
    if (started_)
        status = exit_status_;
    if (restart_) {
        end_for_restart();
        restart_(); // comes back only when the new program could not be started
        return 1;
    }
    return status;
}

// Before the new program starts in this process: its web processes ended and the window gone,
// and the single-instance name given back, so that the new program becomes the running instance.
void GtkApp::end_for_restart() {
    if (view_)
        webkit_web_view_terminate_web_process(view_);
    if (window_alive_)
        gtk_widget_destroy(window_);
    // What the destruction queued; bounded, as a busy source would never let this end.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (!bus_)
        return;
    // Synchronously, so the bus has let go of the name before the new program asks for it.
    GError* error = nullptr;
    GVariant* released = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", std::string(ctx_.identifier).c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (released)
        g_variant_unref(released);
    else
        diagnose("could not give up the instance name: {}", take_error(error, "unknown"));
}

// Runs in the primary instance for its own launch and for each later one. The first call builds
// the window and the later ones go to the second_launch hook. The return value becomes the exit
// status of the process that was launched.
int GtkApp::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->started_) {
        self->started_ = true;
        self->start();
        return 0;
    }
    std::vector<std::string> args;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    // The array and its strings belong to this function; `args` holds copies by now.
    g_strfreev(argv);
    // Belongs to the command line object and may be null, in which case the hook gets an empty
    // path.
    const gchar* cwd = g_application_command_line_get_cwd(line);
    if (self->hooks_.second_launch) {
        self->hooks_.second_launch(*self, std::move(args), cwd ? cwd : "");
    }
    return 0;
}

void GtkApp::start() {
    gdk_set_program_class(std::string(ctx_.identifier).c_str());
    create_window();
    if (hooks_.setup) {
        if (auto done = hooks_.setup(shared_from_this()); !done) {
            diagnose("Failed to setup app: error encountered during setup hook: {}", done.error());
            // The page began loading beside the setup; nothing of it is wanted now.
            if (view_)
                webkit_web_view_stop_loading(view_);
            exit_status_ = 1;
            g_application_quit(G_APPLICATION(gapp_));
            return;
        }
    }
}

// The window is made from its configuration, every setting read from it here or where the
// setting acts (the page's window buttons, the return from maximised). What this shell leaves
// as it is, and why:
// - transparent: the window keeps the screen's ordinary opaque visual, as a window that is not
//   transparent needs; a transparent one would need an RGBA visual and a compositor.
// - file drops: WebKitGTK reports no dropped files to the page; a drop would only navigate the
//   view to the file, which the navigation policy refuses. The page does not listen for drops.
// - title-bar style: there is no such setting here: without decorations no title bar is drawn.
// - minimizable, maximizable and closable govern the page's own window buttons; of them only
//   closable is told to the window manager (its close button), which is all GTK offers.
void GtkApp::create_window() {
    TimedStep step(hooks_.steps, "window and web view");
    const auto& cfg = ctx_.window;
    window_ = gtk_application_window_new(gapp_);
    window_alive_ = true;
    {
        std::lock_guard guard(lock_);
        main_ = std::make_shared<MainWindow>(*this, std::string(cfg.label));
    }
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, std::string(cfg.title).c_str());
    gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    gtk_window_set_resizable(win, cfg.resizable);
    gtk_window_set_decorated(win, cfg.decorations);
    gtk_window_set_deletable(win, cfg.closable);
    gtk_window_set_focus_on_map(win, cfg.focused);
    if (cfg.centered)
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // The colour behind the page is the window's own too, so that what shows before the page's
    // first paint (and around the view) is that colour and not the theme's window background.
    const GdkRGBA background{cfg.background.r / 255.0, cfg.background.g / 255.0,
                             cfg.background.b / 255.0, cfg.background.a / 255.0};
    {
        char* colour = gdk_rgba_to_string(&background);
        const std::string css = fmt::format("window {{ background-color: {}; }}", colour);
        g_free(colour);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    // A compositor draws a shadow around an opaque window unless the window says it draws its
    // own frame; a window without a shadow says so, with a frame of nothing.
    if (!cfg.shadow) {
        g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             gdk_window_set_shadow_width(gtk_widget_get_window(w), 0, 0, 0, 0);
                         }),
                         nullptr);
    }
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(ctx_.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::icon_size,
                                 config::icon_size, config::icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);

    // Page storage in a folder of the launcher's own, apart from its data directory.
    const std::string data_dir =
        (std::filesystem::path(g_get_user_data_dir()) / "quorvane-launcher" / "webview").string();
    const std::string cache_dir =
        (std::filesystem::path(g_get_user_cache_dir()) / "quorvane-launcher" / "webview").string();
    WebKitWebsiteDataManager* store =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);

    const std::string scheme(bridge::scheme);
    // The web context lives as long as the view, which may outlive this object (a failed setup
    // ends the run while the page is still loading): a request that comes after it is refused.
    webkit_web_context_register_uri_scheme(
        web, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<GtkApp>*>(data)->lock()) {
                self->serve(request);
                return;
            }
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        },
        new std::weak_ptr<GtkApp>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<GtkApp>*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(bridge::handler_name);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<GtkApp*>(self)->handle_message(value, reply);
                         return TRUE;
                     }),
                     this);
    // Registered in the bridge's own world: page script, and every other frame, cannot post.
    const std::string world(bridge::world);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           world.c_str());
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        ctx_.bridge_relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    WebKitUserScript* script =
        webkit_user_script_new(ctx_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    choose_rendering(settings);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    g_object_unref(web);
    g_object_unref(content);
    g_object_unref(settings);
    webkit_web_view_set_background_color(view_, &background);
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(cfg.width),
                                static_cast<int>(cfg.height));

    // Only the launcher's own page is ever shown: other navigations and new windows are refused
    // (a dropped file would otherwise navigate the view to it).
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                             auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                             WebKitNavigationAction* action =
                                 webkit_navigation_policy_decision_get_navigation_action(nav);
                             const char* uri = webkit_uri_request_get_uri(
                                 webkit_navigation_action_get_request(action));
                             if (!uri || !bridge::is_own_url(uri)) {
                                 webkit_policy_decision_ignore(decision);
                                 return TRUE;
                             }
                         }
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkApp*>(data);
                         self->have_press_ = true;
                         self->press_button_ = e->button;
                         self->press_x_ = static_cast<gint>(e->x_root);
                         self->press_y_ = static_cast<gint>(e->y_root);
                         self->press_time_ = e->time;
                         return FALSE; // the page gets the press too
                     }),
                     this);

    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkApp*>(data);
                         std::shared_ptr<MainWindow> main;
                         {
                             std::lock_guard guard(self->lock_);
                             main = self->main_;
                         }
                         if (!main || !self->hooks_.window_event)
                             return FALSE;
                         return self->hooks_.window_event(*self, *main, WindowEvent::CloseRequested)
                                    ? TRUE
                                    : FALSE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkApp*>(data);
                         self->window_alive_ = false;
                         self->view_ = nullptr;
                         // The idle must not outlive the window (nor this application).
                         if (self->refix_size_)
                             g_source_remove(std::exchange(self->refix_size_, 0));
                     }),
                     this);
    g_signal_connect(
        window_, "window-state-event",
        G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer data) -> gboolean {
            auto* self = static_cast<GtkApp*>(data);
            bool now = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
            if (self->maximized_ && !now) {
                // Back to the configured size first: fixing the size while the maximised one is
                // still allocated would keep it.
                gtk_window_resize(GTK_WINDOW(w), static_cast<int>(self->ctx_.window.width),
                                  static_cast<int>(self->ctx_.window.height));
                if (self->refix_size_)
                    g_source_remove(self->refix_size_);
                self->refix_size_ = g_idle_add(
                    [](gpointer p) -> gboolean {
                        auto* app = static_cast<GtkApp*>(p);
                        app->refix_size_ = 0;
                        if (GtkWindow* fixed = app->gtk_window(); fixed && !app->maximized_) {
                            gtk_window_set_resizable(fixed, app->ctx_.window.resizable);
                        }
                        return G_SOURCE_REMOVE;
                    },
                    self);
            }
            self->maximized_ = now;
            return FALSE;
        }),
        this);

    // WebKitGTK has no zoom keys of its own: with zoom shortcuts off there is nothing to stop.
    if (cfg.zoom_shortcuts) {
        g_signal_connect(view_, "key-press-event",
                         G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                             if (!(e->state & GDK_CONTROL_MASK))
                                 return FALSE;
                             auto* view = WEBKIT_WEB_VIEW(w);
                             const double now = webkit_web_view_get_zoom_level(view);
                             double next;
                             switch (e->keyval) {
                             case GDK_KEY_plus:
                             case GDK_KEY_equal:
                             case GDK_KEY_KP_Add:
                                 next = std::min(now + zoom_step, max_zoom);
                                 break;
                             case GDK_KEY_minus:
                             case GDK_KEY_KP_Subtract:
                                 next = std::max(now - zoom_step, min_zoom);
                                 break;
                             case GDK_KEY_0:
                             case GDK_KEY_KP_0:
                                 next = 1.0;
                                 break;
                             default:
                                 return FALSE;
                             }
                             webkit_web_view_set_zoom_level(view, next);
                             return TRUE;
                         }),
                         nullptr);
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // The page loads from here on, beside the window's mapping and the setup step: its first
    // command is handled on this loop, so never before the setup step is done.
    const std::string url = fmt::format("{}/{}", bridge::origin, cfg.url);
    load_started_ = StepClock::now();
    webkit_web_view_load_uri(view_, url.c_str());
    if (cfg.visible) {
        gtk_widget_show(window_);
        if (cfg.focused)
            gtk_window_present(win);
    }
}

// Answers the page's requests for its own resources from the embedded assets. A foreign address on
// the same scheme and an unknown path both end in the same "not found" error.
void GtkApp::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<assets::Served> served;
    if (uri && bridge::is_own_url(uri)) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        served = assets::serve(ctx_.assets, path ? path : "", ctx_.policy);
    }
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // WebKit reads the stream after this function has returned, so the body moves to the heap and
    // is deleted when the last reference to the bytes goes.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response,
                                                std::string(served->content_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    }
    // The response takes over the header object, so it is not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void GtkApp::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    // The reply may come from a worker; the JavaScript value is made on the main loop.
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto answer = [js, reply](bool ok, std::string result) {
        std::string envelope = ok ? bridge::reply_ok(result) : bridge::reply_error(result);
        post([js, reply, envelope = std::move(envelope)] {
            JSCValue* v = jsc_value_new_string(js, envelope.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };

    auto request = bridge::read_request(text, ctx_.token);
    if (!request) {
        answer(false, json::quote(request.error()));
        return;
    }
    if (auto* invoke = std::get_if<bridge::Invoke>(&*request)) {
        if (load_started_ && hooks_.steps)
            hooks_.steps({"page load to first command", *load_started_, StepClock::now()});
        load_started_.reset();
        std::string name = invoke->command;
        // The reply handle is shared so that a dropped invocation can still be answered here.
        auto once = std::make_shared<std::once_flag>();
        auto reply_once = [answer, once](bool ok, std::string result) {
            std::call_once(*once, [&] { answer(ok, std::move(result)); });
        };
        bool handled = hooks_.commands &&
                       hooks_.commands({invoke->command, std::move(invoke->args_json), reply_once});
        if (!handled)
            reply_once(false, json::quote(commands::not_found(name)));
        return;
    }
    window_request(std::get<bridge::WindowRequest>(*request).op);
    answer(true, "null");
}

void GtkApp::window_request(bridge::WindowOp op) {
    GtkWindow* win = gtk_window();
    if (!win)
        return;
    const auto& cfg = ctx_.window;
    switch (op) {
    case bridge::WindowOp::Minimize:
        if (cfg.minimizable)
            gtk_window_iconify(win);
        break;
    case bridge::WindowOp::Close:
        if (cfg.closable)
            gtk_window_close(win);
        break;
    case bridge::WindowOp::StartDragging:
        if (have_press_) {
            gtk_window_begin_move_drag(win, static_cast<gint>(press_button_), press_x_, press_y_,
                                       press_time_);
        }
        break;
    case bridge::WindowOp::ToggleMaximize:
        if (!cfg.maximizable)
            break;
        if (maximized_) {
            gtk_window_unmaximize(win);
        } else {
            // Window managers refuse to maximise a window that cannot be resized: the new size
            // hints must reach the window manager before the request does.
            gtk_window_set_resizable(win, TRUE);
            gtk_container_check_resize(GTK_CONTAINER(win));
            gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(win)));
            gtk_window_maximize(win);
        }
        break;
    }
}

// Runs on the main loop, from the job that emit posts. Name and payload travel as arguments of the
// script and are not pasted into its text, so quotes or code in a payload cannot change what is
// run.
void GtkApp::deliver(const std::string& name, const std::string& payload) {
    if (!view_)
        return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    // Passed as a string, so the page's function receives JSON text and not a parsed value.
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    // The test for the function makes an event that arrives before the page has defined it vanish
    // without a script error.
    const std::string body =
        fmt::format("if (typeof window.{0} === 'function') window.{0}(name, payload);",
                    bridge::deliver_function);
    // The call consumes the floating variant from g_variant_dict_end, and -1 means that the body
    // ends at its null character. No callback is given, so the outcome is not reported.
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

// Blocks the calling thread until the user has answered: the dialog is opened by a posted job, and
// its response handler fills the promise waited for here.
std::expected<std::optional<std::filesystem::path>, std::string>
GtkApp::pick_folder(std::string title, std::optional<std::filesystem::path> start) {
    using Result = std::expected<std::optional<std::filesystem::path>, std::string>;
    auto done = std::make_shared<std::promise<Result>>();
    auto result = done->get_future();
    auto open = [self = shared_from_this(), title, start, done] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            title.c_str(), self->gtk_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
            GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        if (start)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
        // Signal data is a plain pointer, so the shared pointer is put on the heap. The
        // connection's destroy function deletes it when the dialog goes, and the promise lives at
        // least that long.
        auto* keep = new std::shared_ptr<std::promise<Result>>(done);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto& promise = *static_cast<std::shared_ptr<std::promise<Result>>*>(data);
                std::optional<std::filesystem::path> chosen;
                // Cancelling, or closing the dialog in another way, leaves `chosen` empty, and so
                // does a choice without a local file name.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        chosen = std::filesystem::path(f);
                        g_free(f);
                    }
                }
                promise->set_value(chosen);
                // Ends the connection as well, so a second response cannot set the promise again,
                // which would throw.
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            keep,
            [](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<std::promise<Result>>*>(data);
            },
            G_CONNECT_DEFAULT);
        gtk_widget_show(dialog);
    };
    // The thread that runs the main loop would wait for a dialog that only this loop can show, and
    // so hang forever. The check comes before the job is posted, so no dialog appears in that
    // case.
    if (g_main_context_is_owner(g_main_context_default())) {
        return std::unexpected(std::string("the folder picker cannot wait on the main thread"));
    }
    post(open);
    return result.get();
}

} // namespace

std::expected<int, std::string> run_application(const context::Context& context, AppHooks hooks,
                                                int argc, char** argv) {
    // Made with make_shared because shared_from_this(), used by start() and by the posted jobs,
    // needs an owning shared_ptr. The context is not copied and must outlive the application.
    auto app = std::make_shared<GtkApp>(context, std::move(hooks));
    return app->run(argc, argv);
}

} // namespace quorvane_launcher::platform::linux_gui

namespace quorvane_launcher::platform {
std::expected<void, std::string> prepare_application(std::string_view program,
                                                     const StepObserver& steps) {
    return linux_gui::prepare(program, steps);
}
std::expected<int, std::string> run_application(const context::Context& context, AppHooks hooks,
                                                int argc, char** argv) {
    return linux_gui::run_application(context, std::move(hooks), argc, argv);
}
} // namespace quorvane_launcher::platform
