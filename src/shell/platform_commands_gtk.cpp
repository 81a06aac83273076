/*
 * Carries out the shell's own plugin commands on GTK. run_platform_command splits the key into
 * plugin and command, then handles app metadata, event registration, window control, notifications
 * and the shell opener; keys it does not handle end in an unavailable error. open_external_address
 * applies opener_accepts before handing the address to the default GIO handler.
 */
#include "shell/gtk_facilities.hpp"
#include "shell/platform_commands.hpp"

#include <gio/gio.h>

namespace harbelle {

std::expected<void, std::string> open_external_address(const std::string& address) {
    // Rejected addresses never reach the system handler.
    if (!opener_accepts(address)) return std::unexpected("不允许打开此地址");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

std::expected<Answer, std::string> run_platform_command(const PlatformContext& pc, const std::string& key,
                                                        const nlohmann::json& args) {
    // For "plugin:window|minimize" the '|' is at index 13, so plugin is the 6 characters after the
    // 7-character "plugin:" prefix, "window", and command is "minimize".
    const std::string command = key.substr(key.find('|') + 1);
    const std::string plugin = key.substr(7, key.find('|') - 7);
    Window* w = pc.window;
    // Window commands fail with an error when the context has no window.
    auto need_window = [&]() -> std::expected<Window*, std::string> {
        if (!w) return std::unexpected("主窗口不存在");
        return w;
    };

    if (plugin == "app") {
        if (command == "version") return Answer::json(pc.context->version_text);
        if (command == "name") return Answer::json(pc.context->product_name);
        if (command == "identifier") return Answer::json(pc.context->identifier);
        if (command == "shell_version") return Answer::json("1.0.0");
    }
    if (plugin == "event" && (command == "listen" || command == "unlisten")) {
        // Events reach every page through the injected dispatcher; nothing to register here.
        return Answer::json(0);
    }
    if (plugin == "window") {
        auto win = need_window();
        if (!win) return std::unexpected(win.error());
        // The comma operator performs the action, then answers null.
        if (command == "minimize") return (*win)->minimize(), Answer::null();
        if (command == "toggle_maximize" || command == "internal_toggle_maximize")
            return (*win)->toggle_maximize(), Answer::null();
        if (command == "start_dragging") return (*win)->start_dragging(), Answer::null();
        if (command == "is_maximized") return Answer::json((*win)->is_maximized());
        if (command == "is_minimized") return Answer::json((*win)->is_minimized());
        if (command == "is_visible") return Answer::json((*win)->is_visible());
        // An unknown decoration state is reported as false.
        if (command == "is_decorated") return Answer::json((*win)->is_decorated().value_or(false));
        if (command == "set_title") {
            if (!args.is_object() || !args.contains("title") || !args["title"].is_string())
                return std::unexpected("plugin:window|set_title 需要文本参数 title");
            (*win)->set_title(args["title"].get<std::string>());
            return Answer::null();
        }
        if (command == "close") {
            // The same as the window's own close button: the page may prevent it.
            if (pc.request_close) pc.request_close();
            return Answer::null();
        }
    }
    // Notifications are sent under the product name.
    if (plugin == "notification") return run_notification_command(command, args, pc.context->product_name);
    if (plugin == "shell" && command == "open") {
        // A missing or non-string path becomes an empty string, which the opener rule rejects.
        const std::string path = args.is_object() && args.contains("path") && args["path"].is_string()
                                     ? args["path"].get<std::string>()
                                     : "";
        auto opened = open_external_address(path);
        if (!opened) return std::unexpected(opened.error());
        return Answer::null();
    }
    // Unknown keys end here, including app and window commands that matched none of the branches
    // above.
    return std::unexpected(key + " 在本平台上不可用");
}

}  // namespace harbelle
