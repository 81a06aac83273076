/*
 * Exercises the main-window behaviour on WindowedApp and through CommandHarness commands: the
 * close preference and its validation, hiding to the tray or minimizing when there is none,
 * restoring, the tray's menu and double click, quitting, and the launch events that bring the
 * window back. Window effects are checked through the names FakeWindow records, so the order in
 * each expectation matters.
 */
#include "fake_window.hpp"
#include "support/command_harness.hpp"
#include "window_behavior/close_action.hpp"
#include "window_behavior/launch_events.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/quit.hpp"
#include "window_behavior/tray.hpp"

#include <gtest/gtest.h>

using namespace harbelle;
using namespace harbelle::testing;

namespace {
// Restoring puts the window back on the taskbar before showing it, then unminimizes and focuses
// it.
const std::vector<std::string> kRestoreOrder = {"skip_taskbar_off", "show", "unminimize", "set_focus"};
}

TEST(CloseAction, AcceptsExactlyExitAndTray) {
    // Only these two lowercase words parse; case changes, surrounding spaces, an empty text and
    // other words all fail with the same message.
    EXPECT_EQ(parse_close_action("exit").value(), "exit");
    EXPECT_EQ(parse_close_action("tray").value(), "tray");
    for (const char* bad : {"Tray", "exit ", " tray", "", "minimize", "EXIT"}) {
        auto r = parse_close_action(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "不支持的关闭去向") << bad;
    }
}

TEST(CloseAction, PreferenceRoundTripAndRejectedValuesStoreNothing) {
    CommandHarness h;
    // Nothing is stored at first, so the preference reads as null, and every rejected value below
    // must leave it that way.
    EXPECT_EQ(h.call("close_preference")->as_json(), nullptr);
    for (const char* bad : {"Tray", "exit ", ""}) {
        auto r = h.call("set_close_preference", {{"action", bad}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "不支持的关闭去向");
        EXPECT_EQ(h.call("close_preference")->as_json(), nullptr);
    }
    EXPECT_EQ(h.call("set_close_preference", {{"action", "tray"}})->as_json(), nullptr);
    EXPECT_EQ(h.call("close_preference")->as_json(), "tray");
    EXPECT_FALSE(h.call("set_close_preference", {{"action", "Exit"}}));
    EXPECT_EQ(h.call("close_preference")->as_json(), "tray");
    // A non-string action is refused as well.
    EXPECT_FALSE(h.call("set_close_preference", {{"action", 3}}));

    // Any other stored text reads as no choice.
    ASSERT_TRUE(meta_set(*h.state().store, kCloseActionKey, "minimize"));
    EXPECT_EQ(h.call("close_preference")->as_json(), nullptr);
}

TEST(MainWindow, HideAndRestoreWithoutAWindowFail) {
    CommandHarness h;  // its app has no window
    auto hidden = h.call("hide_to_tray");
    ASSERT_FALSE(hidden);
    // The command error is a plain string, while the direct call returns an error object read
    // through display().
    EXPECT_EQ(hidden.error(), "主窗口不存在");
    auto restored = restore_main_window(h.app());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), "主窗口不存在");
}

TEST(MainWindow, HideLeavesTheTaskbarThenRestoreBringsAMinimizedWindowBack) {
    WindowedApp app;
    ASSERT_TRUE(hide_main_window(app));
    // Hiding takes the window off the taskbar before hiding it.
    EXPECT_EQ(app.window.calls, (std::vector<std::string>{"skip_taskbar_on", "hide"}));
    app.window.minimized = true;
    app.window.calls.clear();
    ASSERT_TRUE(restore_main_window(app));
    EXPECT_EQ(app.window.calls, kRestoreOrder);
    EXPECT_TRUE(app.window.visible);
    EXPECT_FALSE(app.window.minimized);
    EXPECT_FALSE(app.window.skip_taskbar);
}

// With no tray host a hidden window could only come back through a second
// launch: hiding minimizes it instead, and says so in the log once.
TEST(MainWindow, HideWithoutATrayHostMinimizes) {
    WindowedApp app;
    app.tray_host = false;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(hide_main_window(app));
    ASSERT_TRUE(hide_main_window(app));
    const std::string log = ::testing::internal::GetCapturedStdout();
    // Each call minimizes again while the window stays visible and on the taskbar, and the log
    // line appears once: its first and last positions coincide.
    EXPECT_EQ(app.window.calls, (std::vector<std::string>{"minimize", "minimize"}));
    EXPECT_TRUE(app.window.visible);
    EXPECT_FALSE(app.window.skip_taskbar);
    const std::string line = "没有托盘宿主";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST(Tray, MenuAndDoubleClick) {
    WindowedApp app;
    const TraySpec spec = tray_spec(nullptr, app);
    EXPECT_EQ(spec.id, "harbelle-main");
    EXPECT_EQ(spec.tooltip, "Harbelle 苓泊");
    EXPECT_FALSE(spec.menu_on_left_click);
    ASSERT_EQ(spec.items.size(), 2u);
    EXPECT_EQ(spec.items[0].id, "open-harbelle");
    EXPECT_EQ(spec.items[0].text, "打开苓泊 (Open)");
    EXPECT_EQ(spec.items[1].id, "quit-harbelle");
    EXPECT_EQ(spec.items[1].text, "退出苓泊 (Exit)");

    // An unknown menu id touches neither the window nor the exit code, which stays -1 until a
    // quit.
    spec.on_menu("something-else");
    EXPECT_TRUE(app.window.calls.empty());
    EXPECT_EQ(app.exit_code(), -1);
    spec.on_menu("open-harbelle");
    EXPECT_EQ(app.window.calls, kRestoreOrder);
    app.window.calls.clear();
    // The double click restores in the same order as the Open item.
    spec.on_double_click();
    EXPECT_EQ(app.window.calls, kRestoreOrder);

    // Without a window the handlers only log.
    app.has_window = false;
    spec.on_menu("open-harbelle");
    spec.on_double_click();
}

// The quit flag is process-wide: this is the one test that quits.
TEST(Quit, TheQuitItemTwiceQuitsOnce) {
    WindowedApp app;
    const TraySpec spec = tray_spec(nullptr, app);
    // The first quit sets exit code 0; after that the same menu item and a direct quit on a fresh
    // app both do nothing, so the fresh app's exit code stays -1.
    spec.on_menu("quit-harbelle");
    EXPECT_EQ(app.exit_code(), 0);
    WindowedApp other;
    spec.on_menu("quit-harbelle");
    EXPECT_FALSE(quit_application(nullptr, other));
    EXPECT_EQ(other.exit_code(), -1);
}

TEST(LaunchEvents, DeepLinkPayloads) {
    struct Case {
        const char* payload;
        bool restores;
    };
    const Case cases[] = {
        {R"(["talvenor-harbelle-universal://open?x=1"])", true},
        {R"(["talvenor-harbelle-universal://a", "https://example.com/b"])", true},
        {R"([])", true},
        {"not json", false},
        {R"({"url": "talvenor-harbelle-universal://a"})", false},
        {R"("talvenor-harbelle-universal://a")", false},
        {R"(["not a url"])", false},
        {R"(["talvenor-harbelle-universal://a", 5])", false},
        {R"(["https://"])", false},
    };
    for (const auto& c : cases) {
        WindowedApp app;
        app.window.visible = false;
        on_deep_link_open(app, c.payload);
        EXPECT_EQ(app.window.calls.empty(), !c.restores) << c.payload;
    }
}

TEST(LaunchEvents, SecondInstanceRestores) {
    WindowedApp app;
    app.window.visible = false;
    on_second_instance(app);
    // A second launch restores the hidden window in the usual order.
    EXPECT_EQ(app.window.calls, kRestoreOrder);
    app.has_window = false;
    on_second_instance(app);  // logged, nothing else
}
