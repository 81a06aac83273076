#pragma once
// A status-notifier item of our own on the session bus (the tray protocol of
// most Linux panels). Only the shell's *_gtk.cpp files include this.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <string>
#include <vector>

namespace harbelle {

struct StatusNotifierEntry {
    std::string id;
    std::string label;
    std::string png;  // the entry's icon as PNG bytes
};

struct StatusNotifierSpec {
    std::string id;
    std::string tooltip;
    std::vector<StatusNotifierEntry> entries;
    std::function<void(const std::string& entry_id)> on_menu;  // an entry was clicked
    std::function<void()> on_activate;                         // the host's primary activation
    std::function<void()> on_context_menu;                     // the host asks us to show the menu
    std::function<void(bool registered)> on_host_changed;      // a watcher took the item, or went away
};

// Publishes the item and its menu, and offers them to every status-notifier
// watcher that appears. False when there is no session bus. All callbacks run
// on the main loop.
bool start_status_notifier(StatusNotifierSpec spec, GdkPixbuf* app_icon);

}  // namespace harbelle
