/*
 * Puts the program's icon in the desktop tray by one of two routes: a status-notifier item on the
 * session bus, or a GtkStatusIcon embedded in an XEmbed tray when no watcher holds that item.
 * create_gtk_tray builds the shared popup menu, starts the notifier item, then picks the fallback.
 * Later, the notifier's host-changed callback switches between the two so only one icon shows. A
 * single process-wide Tray, reached through the_tray, holds the spec, menu, icon and the live
 * route, and menu picks and double clicks go back to the spec's callbacks.
 */
#include "error/log.hpp"
#include "shell/gtk_facilities.hpp"
#include "shell/status_notifier.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <cmath>
#include <filesystem>
#include <memory>

namespace harbelle {
namespace {

constexpr const char* kTarget = "harbelle_desktop";

// A status-notifier watcher is on the session bus now (a panel may come later).
bool status_notifier_watcher_present() {
    // Having no session bus at all counts as having no watcher.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Asks the bus daemon whether any connection owns the watcher name and waits at most 1000 ms;
    // a failed call or timeout leaves present FALSE.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean present = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return present;
}

// An XEmbed system tray owns the selection of the default screen.
bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    // XEmbed exists only on X11, so any other GDK backend reports no tray.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The selection name ends in the screen number, e.g. screen 0 gives _NET_SYSTEM_TRAY_S0.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
}

// The two menu motifs, drawn in grey on a transparent 32x32 square.
GdkPixbuf* draw_menu_icon(const std::string& motif) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0x8A / 255.0, 0x8A / 255.0, 0x92 / 255.0);
    cairo_set_line_width(cr, 2.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Any motif other than "power" draws the folder, so an unknown name still yields an icon.
    if (motif == "power") {
        // The arc has radius 9 around (16,17) and covers 2π minus 1.4 radians, which leaves a gap
        // centred on the top for the stem to pass through.
        cairo_arc(cr, 16, 17, 9, -M_PI / 2 + 0.7, 3 * M_PI / 2 - 0.7);
        cairo_stroke(cr);
        cairo_move_to(cr, 16, 5);
        cairo_line_to(cr, 16, 15);
        cairo_stroke(cr);
    } else {
        // An open folder: the back with its tab, and the front leaf tilted open.
        cairo_move_to(cr, 4, 25);
        cairo_line_to(cr, 4, 8);
        cairo_line_to(cr, 12, 8);
        cairo_line_to(cr, 14, 11);
        cairo_line_to(cr, 24, 11);
        cairo_line_to(cr, 24, 14);
        cairo_stroke(cr);
        cairo_move_to(cr, 4, 25);
        cairo_line_to(cr, 9, 14);
        cairo_line_to(cr, 29, 14);
        cairo_line_to(cr, 24, 25);
        cairo_close_path(cr);
        cairo_stroke(cr);
    }
    cairo_destroy(cr);
    // The pixbuf is a new object with its own pixels, so the surface can be destroyed right away;
    // the caller owns and must unref the result.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
    cairo_surface_destroy(surface);
    return pixbuf;
}

std::string png_bytes(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    // On failure this returns an empty string, which start_notifier_item passes on as that entry's
    // icon bytes.
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) return {};
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

struct Tray {
    TraySpec spec;
    GtkWidget* menu = nullptr;
    GdkPixbuf* app_icon = nullptr;
    GtkStatusIcon* status_icon = nullptr;  // the XEmbed fallback
    bool notifier_registered = false;      // a status-notifier watcher holds our item
};

// Set once by create_gtk_tray and never cleared; while it is null, gtk_tray_host_available answers
// false.
Tray* the_tray = nullptr;

GtkWidget* build_menu(Tray* tray) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray->spec.items) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* entry = gtk_image_menu_item_new_with_label(item.text.c_str());
        GdkPixbuf* icon = draw_menu_icon(item.icon);
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(entry), gtk_image_new_from_pixbuf(icon));
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(entry), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(icon);
        // The item id is stored on the widget and freed with it, so one shared activate handler
        // can serve every entry.
        g_object_set_data_full(G_OBJECT(entry), "harbelle-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                             auto* tray = static_cast<Tray*>(data);
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "harbelle-item-id"));
                             if (tray->spec.on_menu && id) tray->spec.on_menu(id);
                         }),
                         tray);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    // Sinks the floating reference so the menu stays alive without a parent; the Tray keeps this
    // reference.
    g_object_ref_sink(menu);
    return menu;
}

// Declared ahead because the host-changed callback below may create the fallback icon.
void show_xembed_icon(Tray* tray, GdkPixbuf* app_icon);

// The notifier host draws its own menu, so it receives a copy of each item as id, label and PNG
// bytes, and its clicks are routed back to the spec callbacks.
bool start_notifier_item(Tray* tray, GdkPixbuf* app_icon) {
    StatusNotifierSpec spec;
    spec.id = tray->spec.id;
    spec.tooltip = tray->spec.tooltip;
    for (const auto& item : tray->spec.items) {
        GdkPixbuf* icon = draw_menu_icon(item.icon);
        spec.entries.push_back({item.id, item.text, png_bytes(icon)});
        g_object_unref(icon);
    }
    spec.on_menu = [tray](const std::string& id) {
        if (tray->spec.on_menu) tray->spec.on_menu(id);
    };
    // Such hosts have no double click: their left click (Activate) stands for it.
    spec.on_activate = [tray] {
        if (tray->spec.on_double_click) tray->spec.on_double_click();
    };
    spec.on_context_menu = [tray] { gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), nullptr); };
    // One icon at a time: the XEmbed one steps back while a watcher holds the item.
    spec.on_host_changed = [tray](bool registered) {
        tray->notifier_registered = registered;
        // When the watcher lets go, a fallback icon is created only if none exists yet and an
        // XEmbed tray is present; an existing one is only shown or hidden.
        if (!registered && !tray->status_icon && xembed_tray_present()) show_xembed_icon(tray, tray->app_icon);
        if (tray->status_icon) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_visible(tray->status_icon, !registered);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
    };
    return start_status_notifier(std::move(spec), app_icon);
}

void show_xembed_icon(Tray* tray, GdkPixbuf* app_icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray->status_icon = app_icon ? gtk_status_icon_new_from_pixbuf(app_icon) : gtk_status_icon_new();
    gtk_status_icon_set_tooltip_text(tray->status_icon, tray->spec.tooltip.c_str());
    gtk_status_icon_set_title(tray->status_icon, tray->spec.tooltip.c_str());
    gtk_status_icon_set_name(tray->status_icon, tray->spec.id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    // A left click does nothing, a left double click restores, the right click opens the menu.
    g_signal_connect(tray->status_icon, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                         auto* tray = static_cast<Tray*>(data);
                         if (event->button == 1 && event->type == GDK_2BUTTON_PRESS && tray->spec.on_double_click)
                             tray->spec.on_double_click();
                         // Only button 1 is consumed; other buttons go on to the default handling.
                         return event->button == 1;
                     }),
                     tray);
    g_signal_connect(tray->status_icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                         gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Tray*>(data)->menu), nullptr);
                     }),
                     tray);
}

}  // namespace

Platform<void> create_gtk_tray(TraySpec spec, GdkPixbuf* app_icon) {
    auto* tray = new Tray{std::move(spec)};  // lives as long as the process
    the_tray = tray;
    // Takes its own reference because the host-changed callback may need the icon after the caller
    // has dropped theirs.
    tray->app_icon = app_icon ? GDK_PIXBUF(g_object_ref(app_icon)) : nullptr;
    // Built before the notifier starts, because its context-menu callback pops up tray->menu.
    tray->menu = build_menu(tray);
    const bool bus = start_notifier_item(tray, app_icon);
    // The bus route counts only if a watcher owns its name right now; otherwise the XEmbed icon is
    // shown, and the host-changed callback hides it if a watcher registers the item later.
    const bool watcher = bus && status_notifier_watcher_present();
    if (!watcher && xembed_tray_present()) show_xembed_icon(tray, app_icon);
    if (!watcher && !tray->status_icon)
        log::warn(kTarget, "桌面没有托盘宿主，托盘图标不会显示",
                  {{"detail", "no StatusNotifierWatcher yet and no _NET_SYSTEM_TRAY owner"}});
    return {};
}

// True when a watcher holds the item, or when the fallback icon is actually embedded in a tray.
bool gtk_tray_host_available() {
    if (!the_tray) return false;
    if (the_tray->notifier_registered) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return the_tray->status_icon && gtk_status_icon_is_embedded(the_tray->status_icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace harbelle
