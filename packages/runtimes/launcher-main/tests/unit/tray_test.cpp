/*
 * Checks the tray item against a fake app that records windows, trays and the exit status, so no
 * desktop session is needed. tray::install puts the item and its menu callback into the app; the
 * callback, tray::restore and tray::window_event then act on the app's windows. The order of calls
 * matters for window_event: the main window's close is turned into a hide only once an install has
 * succeeded.
 */
#include "tray.hpp"

#include "config.hpp"

#include "lantern_testing/fake_app.hpp"

#include <gtest/gtest.h>

using namespace quorvane_launcher;
using lantern_testing::FakeApp;
using lantern_testing::FakeWindow;

TEST(Tray, InstallsTheItemWithItsMenu) {
    FakeApp app;
    ASSERT_TRUE(tray::install(app));
    ASSERT_EQ(app.trays.size(), 1u);
    const auto& t = app.trays[0];
    EXPECT_EQ(t.id, "lantern");
    EXPECT_EQ(t.tooltip, "Mossbury\u2019s Lantern");
    ASSERT_EQ(t.menu.size(), 2u);
    EXPECT_EQ(t.menu[0].id, "lantern-open");
    EXPECT_EQ(t.menu[0].label, "Open Lantern");
    EXPECT_EQ(t.menu[1].id, "lantern-quit");
    EXPECT_EQ(t.menu[1].label, "Quit Lantern");
    EXPECT_EQ(t.icon_rgba.size(), 4096u);
    EXPECT_EQ(t.icon_name, "com.mossbury.lantern"); // the desktop entry's Icon
    EXPECT_TRUE(
        std::equal(t.icon_rgba.begin(), t.icon_rgba.end(), config::default_window_icon().begin()));

    FakeApp failing;
    // A failed install hands on the app's own error text and must leave no tray behind, or a later
    // close could hide the window with no item to bring it back.
    failing.tray_error = "no status notifier host";
    auto r = tray::install(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no status notifier host");
    EXPECT_FALSE(failing.has_tray("lantern"));
}

TEST(Tray, MenuItems) {
    FakeApp app;
    auto main = std::make_shared<FakeWindow>("main");
    app.windows.push_back(main);
    ASSERT_TRUE(tray::install(app));
    auto& on_menu = app.trays[0].on_menu;
    // Ids match whole and by case, so both of these are ignored: no window call is made, and the
    // exit status stays unset rather than 0.
    on_menu("lantern-other");
    on_menu("Lantern-open");
    EXPECT_TRUE(main->calls.empty());
    EXPECT_FALSE(app.exit_status);
    on_menu("lantern-open");
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    on_menu("lantern-quit");
    EXPECT_EQ(app.exit_status, 0);
}

TEST(Tray, CloseHidesOnlyWhileTheItemExists) {
    FakeApp app;
    auto main = std::make_shared<FakeWindow>("main");
    auto other = std::make_shared<FakeWindow>("other");
    // No tray: the close goes ahead.
    EXPECT_FALSE(tray::window_event(app, *main, platform::WindowEvent::CloseRequested));
    EXPECT_TRUE(main->calls.empty());
    ASSERT_TRUE(tray::install(app));
    EXPECT_TRUE(tray::window_event(app, *main, platform::WindowEvent::CloseRequested));
    EXPECT_EQ(main->calls, std::vector<std::string>{"hide"});
    // Another window's close is not intercepted.
    EXPECT_FALSE(tray::window_event(app, *other, platform::WindowEvent::CloseRequested));
    EXPECT_TRUE(other->calls.empty());
    // A failed hide lets the close go ahead.
    main->fail_step = "hide";
    // True means the close was intercepted. Answering true after a failed hide would leave a
    // window that neither hides nor closes.
    EXPECT_FALSE(tray::window_event(app, *main, platform::WindowEvent::CloseRequested));
}

TEST(Tray, RestoreStopsAtTheFirstFailure) {
    FakeApp app;
    tray::restore(app); // no window: nothing, no message
    auto main = std::make_shared<FakeWindow>("main");
    main->fail_step = "unminimize";
    app.windows.push_back(main);
    ::testing::internal::CaptureStderr();
    tray::restore(app);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The failing step is still recorded, but set_focus after it is not tried.
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize"}));
    EXPECT_EQ(err, "quorvane-launcher: Could not restore Lantern: the window is gone\n");
}
