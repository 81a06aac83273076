#pragma once
// The update scheduler: restores a newer cached package when the pages start
// it, then runs a check at once and again a while after each run ends.
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

#include <optional>
#include <string>

namespace harbelle {

// Restores the cache (every call) and starts the scheduler (first call only).
void start_update_scheduler(AppState& state, AppHandle& app, const std::string& api_base, const std::string& edition);

// Offers a cached package newer than the running version as readyToInstall;
// answers the version it offered.
std::optional<std::string> restore_cached_update(AppState& state, AppHandle& app, const std::string& api_base, const std::string& edition);

// Gives a restored package the endpoint's update when it offers that version.
void attach_cached_update(AppState& state, const std::string& api_base, const std::string& edition,
                          const std::string& cached_version);

// Runs until the process ends (or the settings' stop flag is set).
void run_update_scheduler(AppState& state, AppHandle& app, const std::string& api_base, const std::string& edition);

// cancel_check: takes the automatic run's handle out; aborts that run when
// the status is checking, which then becomes idle.
void cancel_automatic_check(AppState& state, AppHandle& app);

}  // namespace harbelle
