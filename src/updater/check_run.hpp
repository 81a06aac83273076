#pragma once
// One check run: asks the update endpoint, and when a newer version is
// offered brings its verified package into the pending slot, from the cache
// or by downloading it with up to two retries.
#include "error/app_error.hpp"
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbelle {

// apiBase + "/app/update?edition=...&platform=...&current=...&deviceId=...",
// values inserted as they are.
std::string update_check_url(std::string_view api_base, std::string_view edition, std::string_view running_version,
                             std::string_view device_id);
// The user's message for a raw failure text.
std::string update_error_message(std::string_view error_text);

// Holds the run lock throughout. `abort` (the automatic run's cancel flag)
// stops the run where it stands: once set, the run changes nothing more.
// Only an unusable check address is an error.
Status run_update_check(AppState& state, AppHandle& app, const std::string& api_base, const std::string& edition,
                        const WatchedFlag* abort = nullptr);

// The check alone: no run lock, no status, no report.
Result<std::optional<UpdateHandle>> fetch_update_handle(AppState& state, const std::string& api_base,
                                                        const std::string& edition);

}  // namespace harbelle
