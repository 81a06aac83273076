#include "window_behavior/main_window.hpp"

#include "error/log.hpp"

#include <mutex>

namespace harbelle {

Window* main_window(AppHandle& app) {
    Window* window = app.main_window();
    return window && window->label() == "main" ? window : nullptr;
}

Status restore_main_window(AppHandle& app) {
    Window* window = main_window(app);
    if (!window) return fail(AppError::other("主窗口不存在"));
    window->set_skip_taskbar(false);
    window->show();
    window->unminimize();
    window->set_focus();
    return {};
}

Status hide_main_window(AppHandle& app) {
    Window* window = main_window(app);
    if (!window) return fail(AppError::other("主窗口不存在"));
    if (!app.tray_host_available()) {
        // Hidden with no tray to bring it back, only a second launch could;
        // minimized it stays in the task bar while the program keeps running.
        static std::once_flag logged;
        std::call_once(logged, [] {
            log::info("harbelle_desktop::window_behavior", "没有托盘宿主，窗口改为最小化而不隐藏到托盘");
        });
        window->minimize();
        return {};
    }
    window->set_skip_taskbar(true);
    window->hide();
    return {};
}

}  // namespace harbelle
