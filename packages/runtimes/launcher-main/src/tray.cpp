/*
 * Sets up the tray item and decides whether closing the window hides it or ends the application.
 * The menu leads through on_menu to restore or exit, while window_event hides the window only if
 * the tray item exists.
 */
#include "tray.hpp"

#include "config.hpp"
#include "diagnostics.hpp"

namespace quorvane_launcher::tray {

std::expected<void, std::string> install(platform::App& app) {
    platform::TraySetup setup;
    setup.id = std::string(item_id);
    setup.icon_rgba = config::default_window_icon();
    setup.icon_size = config::icon_size;
    setup.icon_name = std::string(config::identifier); // as the desktop entry's icon
    setup.tooltip = std::string(config::product_name);
    setup.menu = {{std::string(open_id), "Open Lantern"}, {std::string(quit_id), "Quit Lantern"}};
    // The handler keeps a reference to `app`, which must therefore outlive the tray item.
    setup.on_menu = [&app](std::string_view id) { on_menu(app, id); };
    return app.add_tray(std::move(setup));
}

void on_menu(platform::App& app, std::string_view id) {
    if (id == open_id)
        restore(app);
    else if (id == quit_id)
        app.exit(0);
}

bool window_event(platform::App& app, platform::Window& window, platform::WindowEvent event) {
    if (event != platform::WindowEvent::CloseRequested || window.label() != window_label) {
        return false;
    }
    if (!app.has_tray(item_id))
        return false; // the close goes ahead and the application ends
    // When hiding fails the event is not consumed, so the close proceeds instead of leaving a
    // window that ignores it.
    return window.hide().has_value();
}

void restore(platform::App& app) {
    auto window = app.window(window_label);
    if (!window)
        return;
    // Each later step runs only if the one before succeeded, so `step` ends up holding the first
    // failure.
    std::expected<void, std::string> step = window->show();
    if (step)
        step = window->unminimize();
    if (step)
        step = window->set_focus();
    if (!step) {
        diagnose("Could not restore Lantern: {}", step.error());
    }
}

} // namespace quorvane_launcher::tray
