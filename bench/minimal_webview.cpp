// The start-up anchor: the least a GTK 3 + WebKitGTK program does to show a page.
// One window, one web view, one load of the address given as the only argument.
// With --sandbox first, its web process runs in WebKitGTK's bubblewrap sandbox,
// as the application's does (to tell the sandbox's share of the start apart).
//
//   build/bench/minimal_webview [--sandbox] http://127.0.0.1:PORT/
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
    const bool sandbox = argc == 3 && std::strcmp(argv[1], "--sandbox") == 0;
    if (argc != 2 && !sandbox) {
        g_printerr("usage: %s [--sandbox] URL\n", argv[0]);
        return 2;
    }
    const char* address = argv[argc - 1];
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
