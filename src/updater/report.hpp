#pragma once
// Update telemetry: one small JSON report per event, posted and awaited; its
// outcome never changes what the updater does.
#include "main/app_state.hpp"

#include <optional>
#include <string>

namespace harbelle {

struct UpdateReport {
    std::string edition;
    std::string target_version;
    std::string stage;  // "launch", "check", "download", "verify" or "install"
    bool ok = false;
    std::optional<std::string> error;  // the raw failure text
    std::optional<std::string> from_version;
    std::string install_method;  // "fresh" or "upgrade"
};

// Compact JSON, keys in alphabetical order, every key present.
std::string update_report_body(const UpdateReport& report, const std::string& device_id);

// Posts to apiBase + "/app/update/report"; never fails (a send failure is
// logged at DEBUG). Bounded by the report time-out of the settings.
void send_update_report(AppState& state, const std::string& api_base, const UpdateReport& report);

}  // namespace harbelle
