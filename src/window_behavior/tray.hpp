#pragma once
// The tray icon: its id, tooltip, two-item menu and what a choice or a double click does.
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

#include <string>

namespace harbelle {

inline constexpr const char* kTrayId = "harbelle-main";
inline constexpr const char* kTrayOpenItem = "open-harbelle";
inline constexpr const char* kTrayQuitItem = "quit-harbelle";

// The tray's description with its handlers bound to the state and the app.
TraySpec tray_spec(AppState* state, AppHandle& app);
// Builds the tray icon; the error text is the platform's.
Platform<void> build_tray(AppState* state, AppHandle& app);

// A menu item was chosen.
void on_tray_menu(AppState* state, AppHandle& app, const std::string& item_id);
// The tray icon was double-clicked with the left button.
void on_tray_double_click(AppHandle& app);

}  // namespace harbelle
