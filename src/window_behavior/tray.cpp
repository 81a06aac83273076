/*
 * Describes the tray icon and wires it to the window and quit paths. tray_spec fills a TraySpec
 * whose callbacks send menu choices and double clicks to on_tray_menu and on_tray_double_click.
 * build_tray hands that spec to the app. Restore failures are logged as warnings, and unknown menu
 * ids are ignored.
 */
#include "window_behavior/tray.hpp"

#include "error/log.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/quit.hpp"

namespace harbelle {
namespace {
constexpr const char* kTarget = "harbelle_desktop::window_behavior";
}

TraySpec tray_spec(AppState* state, AppHandle& app) {
    TraySpec spec;
    spec.id = kTrayId;
    spec.tooltip = "Harbelle 苓泊";
    spec.items = {{kTrayOpenItem, "打开苓泊 (Open)", "folder"}, {kTrayQuitItem, "退出苓泊 (Exit)", "power"}};
    // Left click does not open the menu, which leaves left double click free to restore the
    // window.
    spec.menu_on_left_click = false;
    // state is captured as a pointer and app by reference, so both must outlive the tray's
    // callbacks.
    spec.on_menu = [state, &app](const std::string& id) { on_tray_menu(state, app, id); };
    spec.on_double_click = [&app] { on_tray_double_click(app); };
    return spec;
}

Platform<void> build_tray(AppState* state, AppHandle& app) { return app.create_tray(tray_spec(state, app)); }

void on_tray_menu(AppState* state, AppHandle& app, const std::string& item_id) {
    if (item_id == kTrayOpenItem) {
        if (auto r = restore_main_window(app); !r)
            log::warn(kTarget, "托盘恢复主窗口失败", {{"error", r.error().display()}});
    } else if (item_id == kTrayQuitItem) {
        // The result is ignored. A Quit chosen after a quit already ran does nothing more.
        quit_application(state, app);
    }
}

void on_tray_double_click(AppHandle& app) {
    if (auto r = restore_main_window(app); !r)
        log::warn(kTarget, "双击托盘恢复主窗口失败", {{"error", r.error().display()}});
}

}  // namespace harbelle
