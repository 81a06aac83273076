#pragma once
// The main window ("main") and the two ways it moves between the taskbar and the tray.
#include "error/app_error.hpp"
#include "shell/app_handle.hpp"

namespace harbelle {

// The window labelled "main", or none.
Window* main_window(AppHandle& app);
// Back in the taskbar, shown, unminimized and focused; "主窗口不存在" without a window.
Status restore_main_window(AppHandle& app);
// Out of the taskbar, then hidden.
Status hide_main_window(AppHandle& app);

}  // namespace harbelle
