/*
 * Puts an entry with a menu into the panel's status area and routes menu choices back to the
 * launcher. The order is fixed: ask over D-Bus whether a host exists, write the icon to disk, then
 * build the GTK menu and the indicator. If either of the first two steps fails, its text is
 * returned before any menu or indicator is made. The returned item holds the references to both
 * and the setup whose callback receives the chosen id.
 */
#include "tray.hpp"

#include "qv_wow_paths/paths.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <filesystem>

namespace quorvane_launcher::platform::linux_gui {

namespace {

// The StatusNotifierWatcher tells whether a host (a panel that shows items) is there.
std::expected<void, std::string> status_notifier_host() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = fmt::format("no session bus ({})", error ? error->message : "unknown");
        g_clear_error(&error);
        return std::unexpected(text);
    }
    // NO_AUTO_START keeps the question from launching a watcher, and the wait is capped at 2000 ms
    // because this call blocks its thread. A reply that is not of type "(v)" comes back as an
    // error, so the unpacking below can rely on the shape.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = fmt::format("no status notifier host on the session bus ({})",
                                       error ? error->message : "unknown");
        g_clear_error(&error);
        return std::unexpected(text);
    }
    // Unpacking "v" gives a new reference to the inner value, so both it and the reply are
    // released.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The type is checked first because g_variant_get_boolean may only be called on a boolean.
    bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(value);
    if (value)
        g_variant_unref(value);
    g_variant_unref(reply);
    if (!registered) {
        return std::unexpected(
            std::string("no status notifier host is registered on the session bus"));
    }
    return {};
}

// Hosts load the icon from a file: the pixels go to a PNG in the user's runtime folder.
std::expected<std::filesystem::path, std::string> write_icon(const TraySetup& setup) {
    // Four bytes per pixel, rows without padding: an icon of size 32 needs exactly 32 * 32 * 4 =
    // 4096 bytes. GdkPixbuf reads the buffer by these dimensions, so a shorter one would be read
    // past its end.
    if (setup.icon_rgba.size() != static_cast<std::size_t>(setup.icon_size * setup.icon_size * 4)) {
        return std::unexpected(std::string("the tray icon has the wrong size"));
    }
    // The pixbuf borrows the pixels from the setup and has no free function, so it must be gone
    // before the setup is.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(setup.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                                 8, setup.icon_size, setup.icon_size,
                                                 setup.icon_size * 4, nullptr, nullptr);
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text =
            fmt::format("could not encode the tray icon ({})", error ? error->message : "unknown");
        g_clear_error(&error);
        return std::unexpected(text);
    }
    // The length is passed explicitly because PNG data contains zero bytes.
    std::string bytes(png, png_size);
    g_free(png);
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / "quorvane-launcher";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(fmt::format("could not create {}: {}", dir.string(), ec.message()));
    // Without an icon name the item's id names the file. create_tray later takes the stem and the
    // folder apart again, since the indicator wants an icon name and a search path.
    const auto file = dir / ((setup.icon_name.empty() ? setup.id : setup.icon_name) + ".png");
    if (auto w = qv_wow_paths::atomic_write_file(file, bytes); !w) {
        return std::unexpected(w.error().text());
    }
    return file;
}

// Owns one reference each to the indicator and the menu, and keeps the setup alive for its
// callback.
class Indicator final : public TrayItem {
public:
    Indicator(TraySetup setup, AppIndicator* indicator, GtkWidget* menu)
        : setup_(std::move(setup)), indicator_(indicator), menu_(menu) {}
    ~Indicator() override {
        g_object_unref(indicator_);
        g_object_unref(menu_);
    }
    const std::string& id() const override { return setup_.id; }

    void chosen(const std::string& item) {
        if (setup_.on_menu)
            setup_.on_menu(item);
    }

private:
    TraySetup setup_;
    AppIndicator* indicator_;
    GtkWidget* menu_;
};

} // namespace

std::expected<std::unique_ptr<TrayItem>, std::string> create_tray(TraySetup setup) {
    if (auto host = status_notifier_host(); !host)
        return std::unexpected(host.error());
    auto icon = write_icon(setup);
    if (!icon)
        return std::unexpected(icon.error());

    GtkWidget* menu = gtk_menu_new();
    // A new GTK widget has a floating reference; sinking it makes it ours, to be released by the
    // Indicator's destructor.
    g_object_ref_sink(menu);
    AppIndicator* indicator = app_indicator_new_with_path(setup.id.c_str(), icon->stem().c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon->parent_path().c_str());
    // The setup is copied, not moved, because the loop and the title below still read it. The item
    // is made before the entries since their handlers need its address, which stays the same when
    // the unique_ptr is returned.
    auto item = std::make_unique<Indicator>(setup, indicator, menu);
    for (const auto& entry : setup.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
        // The widget owns this string and deletes it through the callback when the widget is
        // finalized.
        auto* id = new std::string(entry.id);
        g_object_set_data_full(G_OBJECT(widget), "lantern-item", id,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                             auto* chosen = static_cast<std::string*>(
                                 g_object_get_data(G_OBJECT(w), "lantern-item"));
                             static_cast<Indicator*>(self)->chosen(*chosen);
                         }),
                         item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
    }
    app_indicator_set_title(indicator, setup.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return item;
}

} // namespace quorvane_launcher::platform::linux_gui
