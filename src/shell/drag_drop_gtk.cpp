/*
 * Turns GTK drag signals on the web view into the "enter", "over", "leave" and "drop" objects
 * passed to the emit callback. One DragState per view is shared by the four handlers: a motion
 * marks the drag inside, the first received file list sends "enter", later motions send "over",
 * and a drop sends the paths. A leave is delayed by 50 ms and cancelled by a following motion or
 * drop.
 */
#include "shell/gtk_facilities.hpp"

namespace harbelle {
namespace {

// One drag over the view. GTK sends "drag-leave" just before "drag-drop", so a
// leave is only reported when no drop follows it at once.
struct DragState {
    std::function<void(const nlohmann::json&)> emit;
    bool inside = false;
    bool entered = false;  // "enter" sent (it waits for the paths)
    nlohmann::json paths = nlohmann::json::array();
    // Last position in physical pixels, reported with "enter" and "over".
    nlohmann::json position = {{"x", 0}, {"y", 0}};
    // Source id of the delayed leave timer, 0 when none is pending.
    guint pending_leave = 0;
};

nlohmann::json physical_position(GtkWidget* widget, int x, int y) {
    // Logical widget coordinates times the scale factor: (100, 40) at scale 2 gives (200, 80).
    const int scale = gtk_widget_get_scale_factor(widget);
    return {{"x", x * scale}, {"y", y * scale}};
}

void cancel_pending_leave(DragState* s) {
    if (s->pending_leave) g_source_remove(s->pending_leave);
    s->pending_leave = 0;
}

void reset(DragState* s) {
    s->inside = false;
    s->entered = false;
    s->paths = nlohmann::json::array();
}

gboolean on_motion(GtkWidget* widget, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* s = static_cast<DragState*>(data);
    cancel_pending_leave(s);
    s->position = physical_position(widget, x, y);
    // The first motion only marks the drag; "over" waits until "enter" has gone out with the
    // paths.
    if (!s->inside) {
        s->inside = true;
    } else if (s->entered) {
        s->emit({{"type", "over"}, {"position", s->position}});
    }
    return FALSE;  // the web view keeps its own handling
}

void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
    auto* s = static_cast<DragState*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;
    nlohmann::json paths = nlohmann::json::array();
    // URIs that are not local files are skipped; if none remain, the state is left as it was.
    for (gchar** u = uris; *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) paths.push_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    if (paths.empty()) return;
    s->paths = paths;
    if (s->inside && !s->entered) {
        s->entered = true;
        s->emit({{"type", "enter"}, {"paths", s->paths}, {"position", s->position}});
    }
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* s = static_cast<DragState*>(data);
    cancel_pending_leave(s);
    // Delayed so that a drop arriving right after the leave cancels it; only a drag that sent
    // "enter" reports "leave", and the state is reset afterwards.
    s->pending_leave = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<DragState*>(data);
            s->pending_leave = 0;
            if (s->entered) s->emit({{"type", "leave"}});
            reset(s);
            return G_SOURCE_REMOVE;
        },
        s);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* s = static_cast<DragState*>(data);
    cancel_pending_leave(s);
    // A drop is reported only after "enter", at the drop's own scaled coordinates; the state is
    // reset either way.
    if (s->entered && !s->paths.empty())
        s->emit({{"type", "drop"}, {"paths", s->paths}, {"position", physical_position(widget, x, y)}});
    reset(s);
    return FALSE;
}

}  // namespace

void attach_file_drops(WebKitWebView* view, std::function<void(const nlohmann::json&)> emit_drag_drop) {
    auto* state = new DragState{std::move(emit_drag_drop)};  // lives as long as the view
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
}

}  // namespace harbelle
