// Start-up benchmark reference: the least a WebKitGTK program needs to show a
// page. One undecorated 1280x720 window, centred like the program's, holding one
// web view with the default context: no custom schemes, no bridge, no settings.
// Usage: bare_webkit_window <url>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2 || !g_uri_is_valid(argv[1], G_URI_FLAGS_NONE, nullptr)) {
        std::fprintf(stderr, "usage: bare_webkit_window <url>  (an absolute address such as http://127.0.0.1:8080/)\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bare_webkit_window: cannot open the display\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
