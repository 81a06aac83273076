// The tray icon as a status-notifier item of our own over GDBus: the item
// (org.kde.StatusNotifierItem) and its menu (com.canonical.dbusmenu), offered
// to the desktop's watcher every time one appears on the session bus.
#include "shell/status_notifier.hpp"

#include "error/log.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace harbelle {
namespace {

constexpr const char* kTarget = "harbelle_desktop";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// The watcher's bus name is also its interface name, which is why it is passed twice in the
// registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data for both exported objects: interfaces[0] is the item and interfaces[1] the
// menu, the order start_status_notifier relies on when it registers them.
constexpr const char* kInterfaces = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})"/><arg type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// Menu entries are numbered from 1 in the order of the spec; 0 is the root.
struct MenuEntry {
    std::string id;
    std::string label;
    std::string png;  // icon-data
};

// The one state shared by every bus callback. spec supplies the callbacks and texts, entries is
// the numbered menu, pixmaps is built once and reused by the IconPixmap and ToolTip properties,
// and registered tracks whether a watcher accepted the item.
struct Item {
    StatusNotifierSpec spec;
    std::vector<MenuEntry> entries;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    GVariant* pixmaps = nullptr;  // a(iiay), the icon at a few sizes
    // Set only by a successful registration reply and cleared when the watcher's name vanishes, so
    // on_host_changed(false) only ever follows a true.
    bool registered = false;
};

// A floating ay holding a copy of the bytes, meant to be consumed by an @ay in a builder or
// constructor format.
GVariant* bytes_variant(const std::string& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// The icon at a few sizes as ARGB32 in network byte order, as hosts expect.
GVariant* icon_pixmaps(GdkPixbuf* icon) {
    // A null icon yields an empty list, so IconPixmap is still a valid a(iiay).
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        // Each size is a square scaled straight from the source, so a non-square icon is stretched
        // to fit.
        for (int size : {22, 32, 64}) {
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR);
            if (!scaled) continue;
            // add_alpha makes a 4-channel copy so the loop below can always step 4 bytes per
            // pixel; the extra ref on the other branch lets both be released the same way.
            GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? g_object_ref(scaled)
                                                               : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
            // Rows may be padded, so each row starts at y * stride rather than y * size * 4.
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            std::string argb;
            argb.reserve(static_cast<size_t>(size) * size * 4);
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const guchar* p = pixels + y * stride + x * 4;
                    // Pixbuf bytes are R,G,B,A and are written as A,R,G,B, so a half-transparent
                    // red pixel (255,0,0,128) becomes 128,255,0,0.
                    argb.push_back(static_cast<char>(p[3]));
                    argb.push_back(static_cast<char>(p[0]));
                    argb.push_back(static_cast<char>(p[1]));
                    argb.push_back(static_cast<char>(p[2]));
                }
            g_variant_builder_add(&list, "(ii@ay)", size, size, bytes_variant(argb));
            g_object_unref(rgba);
            g_object_unref(scaled);
        }
    }
    // Ref-sinking turns the list into a strong reference, which the Item keeps for the life of the
    // process.
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

// --- the menu ----------------------------------------------------------------

GVariant* entry_properties(const Item& item, int id) {
    // Id 0 is the root and only says that its children form a submenu. Any other id indexes
    // entries at id - 1, so callers must check known_entry first.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        const MenuEntry& entry = item.entries[static_cast<size_t>(id - 1)];
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        // icon-data is sent only when the entry has PNG bytes; an empty string leaves the entry
        // text-only.
        if (!entry.png.empty()) g_variant_builder_add(&props, "{sv}", "icon-data", bytes_variant(entry.png));
    }
    // Returned floating, so an @a{sv} in the caller's format consumes it.
    return g_variant_builder_end(&props);
}

// Valid ids run from 0 (the root) to entries.size(): with three entries, 0 to 3 pass, and 4 or -1
// fail.
bool known_entry(const Item& item, int id) { return id >= 0 && static_cast<size_t>(id) <= item.entries.size(); }

GVariant* layout_of(const Item& item, int id, int depth) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children. Any nonzero depth, including -1, lists every entry once under
    // the root, while depth 0 returns the root alone. Entries never get children of their own.
    if (id == 0 && depth != 0)
        for (size_t i = 1; i <= item.entries.size(); ++i)
            g_variant_builder_add(&children, "v", layout_of(item, static_cast<int>(i), depth - 1));
    return g_variant_new("(i@a{sv}@av)", id, entry_properties(item, id), g_variant_builder_end(&children));
}

void menu_event(Item& item, int id, const char* event) {
    // Only clicks on real entries reach the callback. The root (0), unknown ids and other event
    // names are dropped.
    if (g_strcmp0(event, "clicked") != 0 || id <= 0 || !known_entry(item, id)) return;
    // Run after the reply, so a quit does not leave the host waiting for it.
    auto* chosen = new std::string(item.entries[static_cast<size_t>(id - 1)].id);
    auto* pair = new std::pair<Item*, std::string*>(&item, chosen);
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* p = static_cast<std::pair<Item*, std::string*>*>(data);
            if (p->first->spec.on_menu) p->first->spec.on_menu(*p->second);
            delete p->second;
            delete p;
            return G_SOURCE_REMOVE;
        },
        pair);
}

void on_menu_call(Item& item, const gchar* method, GVariant* params, GDBusMethodInvocation* call) {
    if (g_strcmp0(method, "GetLayout") == 0) {
        // Property names are ignored, and every layout carries all properties.
        gint32 parent = 0, depth = 0;
        g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
        if (!known_entry(item, parent)) {
            g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "unknown menu entry");
            return;
        }
        // The revision is always 1, because the entries are fixed once the item is started.
        g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", 1u, layout_of(item, parent, depth)));
    } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai@as)", &ids, nullptr);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        // An empty id list asks for every entry, root included. Listed ids are added afterwards,
        // and unknown ones are skipped without error.
        const bool all = g_variant_iter_n_children(ids) == 0;
        if (all) {
            for (size_t i = 0; i <= item.entries.size(); ++i)
                g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(i), entry_properties(item, static_cast<int>(i)));
        }
        while (g_variant_iter_next(ids, "i", &id))
            if (known_entry(item, id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(item, id));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (g_strcmp0(method, "GetProperty") == 0) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        // The floating dictionary is sunk so it can be released after the one value is looked up;
        // the lookup returns its own reference.
        GVariant* props = known_entry(item, id) ? g_variant_ref_sink(entry_properties(item, id)) : nullptr;
        GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        if (props) g_variant_unref(props);
        // An unknown id and an unknown property name get the same error.
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "unknown property");
            return;
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (g_strcmp0(method, "Event") == 0) {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
        // Event always replies with success, even for unknown ids or non-click events; menu_event
        // filters those out afterwards.
        g_dbus_method_invocation_return_value(call, nullptr);
        menu_event(item, id, event);
    } else if (g_strcmp0(method, "EventGroup") == 0) {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event = nullptr;
        std::vector<std::pair<int, std::string>> accepted;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            // The event name is copied because the &s pointer borrows from the message, which is
            // freed below. Unknown ids go back in idErrors, and known ones are handled only after
            // the reply is sent.
            if (known_entry(item, id)) accepted.emplace_back(id, event);
            else g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        for (const auto& [entry, name] : accepted) menu_event(item, entry, name.c_str());
    } else if (g_strcmp0(method, "AboutToShow") == 0) {
        // The menu never changes, so no refresh is requested before it is shown.
        g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
        // Two empty int arrays: no updates needed and no id errors.
        g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Version 3 of the menu protocol, left-to-right text, normal status and no extra icon theme paths.
// Any other name returns null, which the vtable getter turns into an UnknownProperty error.
GVariant* menu_property(const gchar* name) {
    if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
    if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// --- the item ----------------------------------------------------------------

void run_later(std::function<void()>* fn) {
    // Defers a spec callback to the next idle point, after the bus reply has already gone out. The
    // pointer refers into the long-lived Item, so nothing is freed here, and an empty function is
    // skipped.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            if (*f) (*f)();
            return G_SOURCE_REMOVE;
        },
        fn);
}

void on_item_call(Item& item, const gchar* method, GDBusMethodInvocation* call) {
    // Every item method, including SecondaryActivate and Scroll, is answered with success before
    // dispatch.
    g_dbus_method_invocation_return_value(call, nullptr);
    // A host's left click is Activate: the counterpart of the double click
    // on other desktops, so it restores the window. SecondaryActivate is the
    // middle click and, like a single click elsewhere, does nothing.
    if (g_strcmp0(method, "Activate") == 0) run_later(&item.spec.on_activate);
    else if (g_strcmp0(method, "ContextMenu") == 0) run_later(&item.spec.on_context_menu);
}

// The icon is given only as pixel data: both icon names are empty strings, and IconPixmap returns
// a new reference to the shared pixmaps.
GVariant* item_property(const Item& item, const gchar* name) {
    if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    if (g_strcmp0(name, "Id") == 0) return g_variant_new_string(item.spec.id.c_str());
    if (g_strcmp0(name, "Title") == 0) return g_variant_new_string(item.spec.tooltip.c_str());
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
    if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(name, "IconName") == 0 || g_strcmp0(name, "AttentionIconName") == 0) return g_variant_new_string("");
    if (g_strcmp0(name, "IconPixmap") == 0) return g_variant_ref(item.pixmaps);
    if (g_strcmp0(name, "ToolTip") == 0)
        return g_variant_new("(s@a(iiay)ss)", "", item.pixmaps, item.spec.tooltip.c_str(), "");  // takes its own ref
    // Reported as not menu-only, with the menu itself exported at kMenuPath.
    if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

// Method calls and property reads for the item object. There is no setter, because every property
// is read-only.
const GDBusInterfaceVTable kItemVTable = {
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
       GDBusMethodInvocation* call, gpointer data) { on_item_call(*static_cast<Item*>(data), method, call); },
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
       gpointer data) -> GVariant* {
        GVariant* value = item_property(*static_cast<Item*>(data), name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    },
    nullptr,
    {}};

// The menu object's vtable gets the same Item as user data, although its property getter uses none
// of it.
const GDBusInterfaceVTable kMenuVTable = {
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
       GDBusMethodInvocation* call, gpointer data) { on_menu_call(*static_cast<Item*>(data), method, params, call); },
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
       gpointer) -> GVariant* {
        GVariant* value = menu_property(name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    },
    nullptr,
    {}};

void register_with_watcher(Item* item) {
    // Asks the watcher to take the item by its object path, waiting at most 5 seconds. The reply
    // callback runs on the main loop with the long-lived Item.
    g_dbus_connection_call(
        item->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* item = static_cast<Item*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                // Each successful registration, including a repeat after the watcher reappears,
                // reports true to on_host_changed.
                item->registered = true;
                if (item->spec.on_host_changed) item->spec.on_host_changed(true);
                log::info(kTarget, "托盘图标已登记到状态通知宿主");
            } else {
                // A failure leaves registered false, so a later vanish of the watcher reports no
                // loss.
                log::warn(kTarget, "托盘图标登记失败", {{"error", error ? error->message : ""}});
            }
            if (error) g_error_free(error);
        },
        item);
}

}  // namespace

bool start_status_notifier(StatusNotifierSpec spec, GdkPixbuf* app_icon) {
    GError* error = nullptr;
    // A synchronous connect at start. Without a session bus the tray is skipped and the caller
    // gets false.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::debug(kTarget, "没有会话总线，不提供状态通知托盘", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        return false;
    }
    auto* item = new Item{};  // lives as long as the process
    item->spec = std::move(spec);
    item->bus = bus;
    // app_icon is read only here; the item keeps the converted pixmaps, not the pixbuf.
    item->pixmaps = icon_pixmaps(app_icon);
    // Entries are copied in spec order, which fixes the menu ids: the first entry is 1, the second
    // 2.
    for (const auto& e : item->spec.entries) item->entries.push_back({e.id, e.label, e.png});
    item->node = g_dbus_node_info_new_for_xml(kInterfaces, &error);
    if (!item->node) {
        log::warn(kTarget, "托盘接口描述无效", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        return false;
    }
    // The menu object is registered only if the item object succeeded, and both share the Item as
    // user data.
    const bool exported =
        g_dbus_connection_register_object(bus, kItemPath, item->node->interfaces[0], &kItemVTable, item, nullptr,
                                          &error) > 0 &&
        g_dbus_connection_register_object(bus, kMenuPath, item->node->interfaces[1], &kMenuVTable, item, nullptr,
                                          &error) > 0;
    if (!exported) {
        log::warn(kTarget, "托盘对象无法发布到会话总线", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        return false;
    }
    // A panel that starts (or restarts) after the program still gets the icon.
    g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            // Runs whenever the watcher name gains an owner, including right after watching starts
            // if one already exists.
            register_with_watcher(static_cast<Item*>(data));
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* item = static_cast<Item*>(data);
            // Only a registered item reports a loss; a watcher that vanished before accepting the
            // item stays silent.
            if (!item->registered) return;
            item->registered = false;
            if (item->spec.on_host_changed) item->spec.on_host_changed(false);
        },
        item, nullptr);
    // True means the objects are exported and the watch is set, not that any watcher has taken the
    // item; that comes later through on_host_changed(true).
    return true;
}

}  // namespace harbelle
