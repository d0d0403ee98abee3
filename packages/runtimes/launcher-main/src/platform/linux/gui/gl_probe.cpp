#include "gl_probe.hpp"

#include "platform/linux/rendering.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <system_error>

namespace quorvane_launcher::platform::linux_gui {

namespace {

// Through GDK's own GL, on the main thread: for displays other than X11.
std::optional<std::string> gdk_renderer() {
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_TOPLEVEL;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.width = 1;
    attributes.height = 1;
    // A window of its own, never shown: the application's window keeps the visual GTK chose.
    GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
    if (!window)
        return std::nullopt;
    std::optional<std::string> renderer;
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(window, &error);
    if (context && gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
            renderer = name;
        gdk_gl_context_clear_current();
    }
    g_clear_error(&error);
    if (context)
        g_object_unref(context);
    gdk_window_destroy(window);
    return renderer;
}

// Through EGL, as the web view composites, on a connection of its own to the X server `name`:
// any thread. A context without a surface where the driver allows it, else on a 1 x 1 buffer.
std::optional<std::string> egl_renderer(const std::string& name) {
    Display* x = XOpenDisplay(name.c_str());
    if (!x)
        return std::nullopt;
    std::optional<std::string> renderer;
    EGLDisplay display = epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_x11")
                             ? eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_EXT, x, nullptr)
                             : eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
    EGLint major = 0, minor = 0;
    if (display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor)) {
        const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES2_BIT, EGL_NONE};
        const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        const EGLint one_pixel[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint configs = 0;
        EGLContext context = EGL_NO_CONTEXT;
        EGLSurface surface = EGL_NO_SURFACE;
        if (eglBindAPI(EGL_OPENGL_ES_API) &&
            eglChooseConfig(display, wanted, &config, 1, &configs) && configs == 1)
            context = eglCreateContext(display, config, EGL_NO_CONTEXT, gles2);
        if (context != EGL_NO_CONTEXT &&
            !epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context"))
            surface = eglCreatePbufferSurface(display, config, one_pixel);
        if (context != EGL_NO_CONTEXT && eglMakeCurrent(display, surface, surface, context)) {
            if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
                renderer = text;
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (surface != EGL_NO_SURFACE)
            eglDestroySurface(display, surface);
        if (context != EGL_NO_CONTEXT)
            eglDestroyContext(display, context);
        eglTerminate(display);
    }
    XCloseDisplay(x);
    return renderer;
}

// The probe begun by `start_renderer_probe`, if one was: the X display it asks, and its answer.
struct StartedProbe {
    std::string display;
    std::future<std::optional<std::string>> answer;
};

std::optional<StartedProbe>& started_probe() {
    static std::optional<StartedProbe> probe;
    return probe;
}

// The X display a probe can ask before GTK opens one: GTK takes a Wayland display first when
// there is one, so only a session with nothing but X11 is named.
std::optional<std::string> x11_session_display() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!x || !*x || (wayland && *wayland))
        return std::nullopt;
    return std::string(x);
}

} // namespace

std::optional<std::string> gl_renderer() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    if (GDK_IS_X11_DISPLAY(display))
        return egl_renderer(gdk_display_get_name(display));
    return gdk_renderer();
}

void start_renderer_probe(const StepObserver& steps) {
    if (started_probe())
        return;
    std::optional<std::string> name;
    if (GdkDisplay* display = gdk_display_get_default()) {
        if (GDK_IS_X11_DISPLAY(display))
            name = gdk_display_get_name(display);
    } else if ((name = x11_session_display())) {
        // GTK's connection and the probe's are used from two threads: Xlib is told so before
        // its first call (libX11 1.8 and later does it by itself).
        XInitThreads();
    }
    if (!name)
        return;
    try {
        started_probe() = StartedProbe{*name, std::async(std::launch::async, [steps, x = *name] {
                                           TimedStep step(steps, "renderer probe");
                                           return egl_renderer(x);
                                       })};
    } catch (const std::system_error&) {
        // `display_renderer` asks on the main thread instead.
    }
}

const std::optional<std::string>& display_renderer() {
    static const std::optional<std::string> renderer = [] {
        // The early answer counts only for the display GTK then opened.
        auto& probe = started_probe();
        GdkDisplay* display = gdk_display_get_default();
        if (probe && display && GDK_IS_X11_DISPLAY(display) &&
            probe->display == gdk_display_get_name(display))
            return probe->answer.get();
        return gl_renderer();
    }();
    return renderer;
}

void choose_rendering(WebKitSettings* settings) {
    choose_compositing(settings, display_renderer());
}

std::string_view policy_name(WebKitHardwareAccelerationPolicy policy) {
    switch (policy) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
        return "always";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
        return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND:
        return "on demand";
    }
    return "unknown";
}

void choose_compositing(WebKitSettings* settings, const std::optional<std::string>& renderer) {
    if (software_renderer(renderer ? std::optional<std::string_view>(*renderer) : std::nullopt))
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

} // namespace quorvane_launcher::platform::linux_gui
