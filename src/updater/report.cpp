/*
 * Builds the JSON body of an update telemetry report and posts it once through the app's HTTP
 * client. The send waits at most the settings' report time-out. A missing client or a failed send
 * is only logged at debug, and nothing is returned to the caller.
 */
#include "updater/report.hpp"

#include "error/log.hpp"
#include "updater/status.hpp"

#include <nlohmann/json.hpp>

namespace harbelle {

std::string update_report_body(const UpdateReport& r, const std::string& device_id) {
    auto text_or_null = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // ordered_json keeps insertion order, so writing the keys alphabetically here is what gives
    // the body its sorted key order.
    nlohmann::ordered_json j;
    j["deviceId"] = device_id;
    j["edition"] = r.edition;
    j["error"] = text_or_null(r.error);
    j["fromVersion"] = text_or_null(r.from_version);
    j["installMethod"] = r.install_method;
    j["ok"] = r.ok;
    j["platform"] = kUpdatePlatform;
    j["stage"] = r.stage;
    j["targetVersion"] = r.target_version;
    // The output is compact, and the replace handler swaps out invalid UTF-8, which the raw error
    // text may hold, instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void send_update_report(AppState& state, const std::string& api_base, const UpdateReport& report) {
    if (!state.client) {
        log::debug(kUpdaterLogTarget, "更新遥测上报失败", {{"err", "no HTTP client"}});
        return;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = api_base + "/app/update/report";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = update_report_body(report, state.device_id);
    request.timeout = state.updater_settings.report_timeout;
    auto sent = state.client->send(request);
    if (!sent) log::debug(kUpdaterLogTarget, "更新遥测上报失败", {{"err", sent.error().error.message}});
}

}  // namespace harbelle
