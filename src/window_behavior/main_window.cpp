#include "window_behavior/main_window.hpp"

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
    window->set_skip_taskbar(true);
    window->hide();
    return {};
}

}  // namespace harbelle
