#pragma once
// The update status: its JSON form and the one way to change it, which also
// tells every page through "updater-state".
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace harbelle {

inline constexpr std::string_view kUpdaterLogTarget = "harbelle_desktop::updater";
// The platform value of this build in checks, download pages and reports.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

const char* phase_text(UpdatePhase phase);
// The six keys, always present, in their fixed order.
nlohmann::ordered_json update_status_json(const UpdateStatus& status);
std::string update_status_text(const UpdateStatus& status);

// The manual download page: apiBase + "/app/download?edition=...&platform=...".
std::string download_page_url(std::string_view api_base, std::string_view edition);

void set_update_status(AppState& state, AppHandle& app, const UpdateStatus& status);
UpdateStatus update_status_snapshot(AppState& state);
void set_update_failed(AppState& state, AppHandle& app, std::optional<std::string> version, bool mandatory,
                       std::optional<std::string> fallback_url, std::string message);

// Sets the status only while `abort` is unset, checked under the status lock,
// so a cancelled run never overwrites what the cancel set. False when aborted.
bool set_update_status_unless(AppState& state, AppHandle& app, const UpdateStatus& status, const WatchedFlag* abort);
// A download step: the current record with only `progress` changed.
bool set_update_progress_unless(AppState& state, AppHandle& app, int percent, const WatchedFlag* abort);

// cancel_check's status step: when the phase is checking, sets `abort` and the
// status idle (keeping fallbackUrl) as one step. True when it did.
bool cancel_checking_status(AppState& state, AppHandle& app, WatchedFlag& abort);

}  // namespace harbelle
