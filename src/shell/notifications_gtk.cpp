/*
 * Answers the notification commands through libnotify. Permission queries report true or "granted"
 * only while a notification server answers. The notify and show commands validate options.title
 * and the optional options.body, check for the server again, then show one notification and fail
 * with a message when sending fails.
 */
#include "error/log.hpp"
#include "shell/gtk_facilities.hpp"

#include <libnotify/notify.h>

namespace harbelle {
namespace {

// Whether a notification service answers on the session bus (checked each
// time: the service may start or stop while the program runs).
bool notification_service_present(const std::string& app_name) {
    // libnotify is initialised once, under the application name; a failed initialisation counts as
    // no service.
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    // Only the success of the query matters; each returned info string is freed unused.
    const bool present = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return present;
}

}  // namespace

std::expected<Answer, std::string> run_notification_command(const std::string& command, const nlohmann::json& args,
                                                             const std::string& app_name) {
    if (command == "is_permission_granted") return Answer::json(notification_service_present(app_name));
    if (command == "request_permission" || command == "permission_state")
        return Answer::json(notification_service_present(app_name) ? "granted" : "denied");
    if (command == "notify" || command == "show") {
        // Missing options become JSON null, which fails the object check below.
        const nlohmann::json options = args.is_object() && args.contains("options") ? args["options"] : nlohmann::json();
        if (!options.is_object() || !options.contains("title") || !options["title"].is_string())
            return std::unexpected("plugin:notification|" + command + " 需要 options.title 文本");
        std::string body;
        // A null body is treated like an absent one, and an empty body is passed as no body at
        // all.
        if (options.contains("body") && !options["body"].is_null()) {
            if (!options["body"].is_string())
                return std::unexpected("plugin:notification|" + command + " 的 options.body 必须是文本");
            body = options["body"].get<std::string>();
        }
        if (!notification_service_present(app_name)) return std::unexpected("系统通知服务不可用");
        NotifyNotification* n = notify_notification_new(options["title"].get<std::string>().c_str(),
                                                         body.empty() ? nullptr : body.c_str(), nullptr);
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error);
        // The notification object is released right after showing, whether or not that succeeded.
        g_object_unref(n);
        if (!shown) {
            std::string text = error ? error->message : "notification";
            if (error) g_error_free(error);
            return std::unexpected("系统通知发送失败：" + text);
        }
        return Answer::null();
    }
    return std::unexpected("plugin:notification|" + command + " 在本平台上不可用");
}

}  // namespace harbelle
