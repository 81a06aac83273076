#pragma once
// The GTK shell's facilities beside the window: tray, dialogs, notifications
// and file drops. Only the shell's *_gtk.cpp files include this.
#include "shell/app_handle.hpp"
#include "commands/registry.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace harbelle {

// Shows the tray icon where the desktop has a tray host: a status-notifier
// item, offered to every watcher that appears on the session bus, and an
// XEmbed icon while no watcher holds it and a system tray owns the selection;
// with neither at start, that is logged once.
Platform<void> create_gtk_tray(TraySpec spec, GdkPixbuf* app_icon);
// Whether a tray host shows the icon now. Main thread.
bool gtk_tray_host_available();

// Open and save dialogs ("plugin:dialog|open" / "plugin:dialog|save"); the
// answer comes later through `respond`, on the main loop.
void run_file_dialog(GtkWindow* parent, const std::string& command, const nlohmann::json& args,
                     std::function<void(std::expected<Answer, std::string>)> respond);

// "plugin:notification|..." commands.
std::expected<Answer, std::string> run_notification_command(const std::string& command, const nlohmann::json& args,
                                                             const std::string& app_name);

// Turns drags of files over the web view into "window://drag-drop" events
// with native paths; the page itself never receives the files.
void attach_file_drops(WebKitWebView* view, std::function<void(const nlohmann::json&)> emit_drag_drop);

}  // namespace harbelle
