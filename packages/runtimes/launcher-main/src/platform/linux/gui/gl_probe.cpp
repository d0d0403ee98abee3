#include "gl_probe.hpp"

#include "platform/linux/rendering.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

namespace quorvane_launcher::platform::linux_gui {

std::optional<std::string> gl_renderer() {
    if (!gdk_display_get_default())
        return std::nullopt;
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

const std::optional<std::string>& display_renderer() {
    static const std::optional<std::string> renderer = gl_renderer();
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
