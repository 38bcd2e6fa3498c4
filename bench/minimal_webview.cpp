// The start-up anchor: the least a GTK 3 + WebKitGTK program does to show a page.
// One window, one web view, one load of the address given as the last argument.
// With --sandbox, its web process runs in WebKitGTK's bubblewrap sandbox, as the
// application's does (to tell the sandbox's share of the start apart). With
// --cpu, the view draws on the processor with compositing off (hardware
// acceleration policy "never"), as the application does without a GPU.
//
//   build/bench/minimal_webview [--sandbox] [--cpu] http://127.0.0.1:PORT/
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
    bool sandbox = false, cpu = false;
    int i = 1;
    for (; i < argc - 1; ++i) {
        if (std::strcmp(argv[i], "--sandbox") == 0) sandbox = true;
        else if (std::strcmp(argv[i], "--cpu") == 0) cpu = true;
        else break;
    }
    if (i != argc - 1) {
        g_printerr("usage: %s [--sandbox] [--cpu] URL\n", argv[0]);
        return 2;
    }
    const char* address = argv[i];
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    GtkWidget* view = webkit_web_view_new();
    if (cpu)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
