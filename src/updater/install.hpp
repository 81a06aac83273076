#pragma once
// Installing the pending package: on the page's request, and on quit.
#include "error/app_error.hpp"
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

#include <string>

namespace harbelle {

// Installs the pending package when the status is readyToInstall. A restored
// package first gets its update from the endpoint again; the bytes are
// verified against that update's signature before anything runs.
Status install_pending_update(AppState& state, AppHandle& app, const std::string& api_base,
                              const std::string& edition);

// The quit path: installs the pending package unless it is the skipped
// version or has no update attached. Never fails; a failure is only logged.
void install_on_close(AppState& state, AppHandle& app);

}  // namespace harbelle
