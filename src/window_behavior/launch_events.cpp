/*
 * Brings the running instance forward for external launches. A deep-link payload must first pass
 * as a JSON array of web URLs, while a second start restores the main window with no check.
 * Failures to restore are only logged as warnings.
 */
#include "window_behavior/launch_events.hpp"

#include "error/log.hpp"
#include "netprobe/web_url.hpp"
#include "window_behavior/main_window.hpp"

#include <nlohmann/json.hpp>

namespace harbelle {
namespace {
constexpr const char* kTarget = "harbelle_desktop";
}

std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload) {
    // The third argument turns off exceptions, so malformed JSON comes back as a discarded value
    // instead of throwing.
    const auto doc = nlohmann::json::parse(payload, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& item : doc) {
        // A single bad item rejects the whole payload rather than being skipped. An empty array
        // yields an empty list, which still counts as valid.
        if (!item.is_string()) return std::nullopt;
        const auto text = item.get<std::string>();
        if (!netprobe::parse_web_url(text)) return std::nullopt;
        urls.push_back(text);
    }
    return urls;
}

void on_deep_link_open(AppHandle& app, std::string_view payload) {
    // The URLs themselves are not used here; only the payload's validity decides whether the
    // window comes forward.
    if (!parse_deep_link_payload(payload)) return;
    if (auto r = restore_main_window(app); !r)
        log::warn(kTarget, "深链投递聚焦主窗口失败", {{"error", r.error().display()}});
}

void on_second_instance(AppHandle& app) {
    if (auto r = restore_main_window(app); !r)
        log::warn(kTarget, "单实例二次启动聚焦主窗口失败", {{"error", r.error().display()}});
}

}  // namespace harbelle
