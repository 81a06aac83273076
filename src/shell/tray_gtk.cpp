#include "error/log.hpp"
#include "shell/gtk_facilities.hpp"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <X11/Xlib.h>

#include <cmath>
#include <filesystem>
#include <memory>

namespace harbelle {
namespace {

constexpr const char* kTarget = "harbelle_desktop";

// A status-notifier host is registered on the session bus.
bool status_notifier_host_registered() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    bool registered = false;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    g_object_unref(bus);
    return registered;
}

// An XEmbed system tray owns the selection of the default screen.
bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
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
    if (motif == "power") {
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
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
    cairo_surface_destroy(surface);
    return pixbuf;
}

struct Tray {
    TraySpec spec;
    GtkWidget* menu = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;
};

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
    g_object_ref_sink(menu);
    return menu;
}

std::expected<std::string, std::string> write_icon_file(GdkPixbuf* icon, const std::string& folder, const std::string& id) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string path = folder + "/" + id + ".png";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(icon, path.c_str(), "png", &error, nullptr)) {
        std::string text = error ? error->message : "PNG";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return path;
}

Platform<void> show_status_notifier(Tray* tray, GdkPixbuf* app_icon, const std::string& cache_dir) {
    const std::string folder = cache_dir + "/tray";
    if (app_icon) {
        auto written = write_icon_file(app_icon, folder, tray->spec.id);
        if (!written) return std::unexpected(written.error());
    }
    tray->indicator = app_indicator_new_with_path(tray->spec.id.c_str(), app_icon ? tray->spec.id.c_str() : "",
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    app_indicator_set_title(tray->indicator, tray->spec.tooltip.c_str());
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    // The host decides what a click does; the middle click opens the window.
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray->menu));
    if (children) app_indicator_set_secondary_activate_target(tray->indicator, GTK_WIDGET(children->data));
    g_list_free(children);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void show_xembed_icon(Tray* tray, GdkPixbuf* app_icon) {
    tray->status_icon = app_icon ? gtk_status_icon_new_from_pixbuf(app_icon) : gtk_status_icon_new();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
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

Platform<void> create_gtk_tray(TraySpec spec, GdkPixbuf* app_icon, const std::string& cache_dir) {
    auto* tray = new Tray{std::move(spec)};  // lives as long as the process
    tray->menu = build_menu(tray);
    if (status_notifier_host_registered()) return show_status_notifier(tray, app_icon, cache_dir);
    if (xembed_tray_present()) {
        show_xembed_icon(tray, app_icon);
        return {};
    }
    log::warn(kTarget, "桌面没有托盘宿主，托盘图标不会显示",
              {{"detail", "no StatusNotifierWatcher host and no _NET_SYSTEM_TRAY owner"}});
    return {};
}

}  // namespace harbelle
