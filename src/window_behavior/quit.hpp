#pragma once
// The quit path: runs once per process, however many requests arrive.
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

namespace harbelle {

// Installs a qualifying pending update (when there is state), then asks the
// shell to exit with code 0. Answers false when a quit already ran.
bool quit_application(AppState* state, AppHandle& app);

}  // namespace harbelle
