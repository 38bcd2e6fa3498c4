#include "main/window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "main/placement.h"

namespace vantrel::embedded {
extern const std::string_view appIconPng;
}

namespace vantrel {
namespace {

constexpr const char* iconName = "app.vantrel.Vantrel";

constexpr int defaultWidth = 1280;
constexpr int defaultHeight = 800;
constexpr int minimumWidth = 640;
constexpr int minimumHeight = 420;

// The window's background is the page's (12, 12, 12); a title bar that GTK draws
// itself (Wayland without server-side decorations) is #151515.
constexpr const char* css = R"CSS(
window.vantrel-main { background-color: #0c0c0c; }
window.vantrel-main .titlebar, window.vantrel-main headerbar { background: #151515; color: #f2f2f2; }
)CSS";

bool onX11() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

// True when the rectangle shares at least one pixel with a monitor.
bool onSomeMonitor(const placement& p) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle m;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
        // 64-bit sums: the saved edges may be anywhere in the 32-bit range.
        if (p.Left < std::int64_t{m.x} + m.width && std::int64_t{m.x} < p.Right && p.Top < std::int64_t{m.y} + m.height &&
            std::int64_t{m.y} < p.Bottom)
            return true;
    }
    return false;
}

// The theme's icon when the application is installed, else the one carried inside.
void setIcon(GtkWindow* window) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(embedded::appIconPng.data()),
                                embedded::appIconPng.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), iconName)) gtk_window_set_icon_name(window, iconName);
}

// On X11 the title bar is the window manager's: the window asks it for the dark
// variant (_GTK_THEME_VARIANT) rather than loading the toolkit's dark theme over
// the default one, which would cost start-up some 20 ms. GTK writes the property
// from its own preference when it maps the window and whenever the preference
// changes, so it is written again after both.
void askDarkTitleBar(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_X11
    static char dark[] = "dark";  // GTK 3 takes a char*
    if (GdkWindow* window = gtk_widget_get_window(widget); window && GDK_IS_X11_WINDOW(window))
        gdk_x11_window_set_theme_variant(window, dark);
#else
    (void)widget;
#endif
}

void onDarkPreferenceChanged(GObject*, GParamSpec*, gpointer widget) {
    askDarkTitleBar(GTK_WIDGET(widget), nullptr);
}

void applyLook() {
    static bool done = false;
    if (done) return;
    done = true;
    gtk_window_set_default_icon_name(iconName);
    // The app's own widgets (the page's right-click menu, message boxes, a title
    // bar GTK draws itself on Wayland) use GTK's dark variant; the CSS below gives
    // the title bar the page's colours. On X11 the title bar is the window
    // manager's, so the dark theme, whose loading costs start-up some 20 ms, is
    // taken once the main loop is idle, before anyone can open a menu.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        if (onX11()) {
            g_idle_add_full(G_PRIORITY_LOW, [](gpointer data) -> gboolean {
                g_object_set(data, "gtk-application-prefer-dark-theme", TRUE, nullptr);
                return G_SOURCE_REMOVE;
            }, settings, nullptr);
        } else {
            g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        }
    }
    addScreenStyle(css);
}

}  // namespace

void addScreenStyle(const char* css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default())
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

struct MainWindow::state {
    GtkWindow* window = nullptr;
    GtkWidget* content = nullptr;  // the window's child
    std::filesystem::path placementFile;
    windowHooks hooks;
    // What "window.json" held at start: the placements of other display scales
    // are written back as they were.
    placements saved;
    // The last rectangle the window had while neither maximised nor minimised:
    // left/top of the window's frame, width/height of its content, as GTK takes them
    // back, with the display scale they were taken at.
    placement normal;
    GdkWindowState windowState = GdkWindowState(0);
    bool shown = true;  // neither minimised, withdrawn nor fully covered, as last told
    // The X server says so when other windows cover the whole window; with a
    // compositing manager or on Wayland it never does, and only minimising counts.
    bool obscured = false;
    // The sizes configure events gave while the window counted as maximised. GDK
    // reads the window manager's state afresh for each state change it handles, so
    // while the UI thread is busy it reports the maximised state before configure
    // events that came earlier (a resize just before the maximise), and the close
    // request can come before the maximised size does. Which of these sizes is the
    // normal one is found when the window closes.
    std::vector<std::pair<int, int>> sizesWhileMaximized;

    bool isNormal() const {
        return !(windowState & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN |
                                GDK_WINDOW_STATE_TILED));
    }

    // The window's size now, or with a configure event the size that event gave:
    // GDK may already have read later events, which the window's size follows.
    std::pair<int, int> contentSize(const GdkEventConfigure* event = nullptr) const {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        if (!event) return {w, h};
        // The event's size includes the decorations GTK draws itself, if any.
        GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
        return {event->width - (gdk_window_get_width(gdkWindow) - w),
                event->height - (gdk_window_get_height(gdkWindow) - h)};
    }

    void recordNormal(const GdkEventConfigure* event = nullptr) {
        if (!window || !isNormal() || !gtk_widget_get_realized(GTK_WIDGET(window))) return;
        // Wayland tells a client nothing of its position: the left and top edges
        // stay those read from "window.json" (or 0), so an X11 session's place survives.
        int x = normal.Left, y = normal.Top;
        if (onX11()) gtk_window_get_position(window, &x, &y);
        const auto [w, h] = contentSize(event);
        normal = placement{x, y, x + w, y + h, false, gtk_widget_get_scale_factor(GTK_WIDGET(window))};
    }

    // The placement kept for the display's scale, else the last one: a window made
    // smaller at another scale (the window manager shrinks one that does not fit)
    // is then saved for that scale only.
    bool restorePlacement() {
        if (auto loaded = loadPlacements(placementFile)) saved = std::move(*loaded);
        const auto chosen = placementFor(saved, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
        if (!chosen || !onSomeMonitor(*chosen)) return false;
        // The largest size X11 can carry; larger saved sizes are clamped to it.
        constexpr std::int64_t largest = 32767;
        gtk_window_set_default_size(window, static_cast<int>(std::min(chosen->width(), largest)),
                                    static_cast<int>(std::min(chosen->height(), largest)));
        // Wayland gives clients no say over their position.
        if (onX11()) gtk_window_move(window, chosen->Left, chosen->Top);
        if (chosen->Maximized) gtk_window_maximize(window);
        // Until the window reports a rectangle of its own, the one restored stays
        // at the scale it was kept for.
        normal = *chosen;
        normal.Maximized = false;
        gtk_widget_show(GTK_WIDGET(window));
        return true;
    }

    bool maximized() const {
        return (windowState & GDK_WINDOW_STATE_MAXIMIZED) && !(windowState & GDK_WINDOW_STATE_ICONIFIED);
    }

    void recordWhileMaximized(const GdkEventConfigure* event) {
        if (!window || !maximized() || !gtk_widget_get_realized(GTK_WIDGET(window))) return;
        sizesWhileMaximized.push_back(contentSize(event));
    }

    // The normal size among those that arrived after the change to maximised. The
    // maximised size is the largest; when the last size is not (the maximise's
    // resize had not come yet), it is the normal one; else the last size that came
    // before the maximised one is.
    void takeLateNormalSize() {
        if (!maximized() || sizesWhileMaximized.empty()) return;
        const auto last = sizesWhileMaximized.back();
        const bool lastIsLargest = std::ranges::all_of(sizesWhileMaximized, [&](const auto& size) {
            return size.first <= last.first && size.second <= last.second;
        });
        const auto normalSize = lastIsLargest
                                    ? std::ranges::find_if(sizesWhileMaximized.rbegin(), sizesWhileMaximized.rend(),
                                                           [&](const auto& size) { return size != last; })
                                    : sizesWhileMaximized.rbegin();
        if (normalSize == sizesWhileMaximized.rend()) return;
        normal.Right = normal.Left + normalSize->first;
        normal.Bottom = normal.Top + normalSize->second;
    }

    void savePlacement() {
        recordNormal();
        takeLateNormalSize();
        placement p = normal;
        // A minimised window counts as a normal one.
        p.Maximized = maximized();
        if (hooks.zoom) p.Zoom = hooks.zoom();
        // A failed write only loses the placement.
        (void)savePlacements(placementFile, remember(saved, p));
    }

    static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* s = static_cast<state*>(data);
        s->recordNormal(event);
        s->recordWhileMaximized(event);
        return FALSE;
    }

    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* s = static_cast<state*>(data);
        const bool wasMaximized = s->maximized();
        s->windowState = event->new_window_state;
        if (s->maximized() != wasMaximized) s->sizesWhileMaximized.clear();
        s->tellShown();
        return FALSE;
    }

    static gboolean onVisibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
        auto* s = static_cast<state*>(data);
        s->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
        s->tellShown();
        return FALSE;
    }

    void tellShown() {
        const bool now = !(windowState & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) && !obscured;
        if (now == shown) return;
        shown = now;
        if (hooks.shown) hooks.shown(now);
    }

    static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
        static_cast<state*>(data)->savePlacement();
        gtk_widget_destroy(widget);
        return TRUE;
    }

    static void onDestroy(GtkWidget*, gpointer data) {
        auto* s = static_cast<state*>(data);
        s->window = nullptr;
        if (s->hooks.destroyed) s->hooks.destroyed();
    }

    static void onActive(GObject* object, GParamSpec*, gpointer data) {
        auto* s = static_cast<state*>(data);
        if (gtk_window_is_active(GTK_WINDOW(object)) && s->hooks.activated) s->hooks.activated();
    }
};

MainWindow::MainWindow(std::unique_ptr<state> s) : state_(std::move(s)) {}

MainWindow::~MainWindow() {
    if (state_->window) {
        g_signal_handlers_disconnect_by_data(state_->window, state_.get());
        gtk_widget_destroy(GTK_WIDGET(state_->window));
    }
}

std::unique_ptr<MainWindow> MainWindow::create(std::filesystem::path placementFile, windowHooks hooks) {
    applyLook();
    auto s = std::make_unique<state>();
    s->placementFile = std::move(placementFile);
    s->hooks = std::move(hooks);

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s->window = GTK_WINDOW(widget);
    gtk_window_set_title(s->window, "Vantrel");
    setIcon(s->window);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "vantrel-main");
    gtk_window_set_default_size(s->window, defaultWidth, defaultHeight);
    GdkGeometry geometry{};
    geometry.min_width = minimumWidth;
    geometry.min_height = minimumHeight;
    gtk_window_set_geometry_hints(s->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);

    g_signal_connect(widget, "configure-event", G_CALLBACK(state::onConfigure), s.get());
    g_signal_connect(widget, "window-state-event", G_CALLBACK(state::onWindowState), s.get());
    gtk_widget_add_events(widget, GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(widget, "visibility-notify-event", G_CALLBACK(state::onVisibility), s.get());
    g_signal_connect(widget, "delete-event", G_CALLBACK(state::onDelete), s.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(state::onDestroy), s.get());
    g_signal_connect(widget, "notify::is-active", G_CALLBACK(state::onActive), s.get());
    if (onX11()) {
        g_signal_connect_after(widget, "map", G_CALLBACK(askDarkTitleBar), nullptr);
        g_signal_connect_object(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                                G_CALLBACK(onDarkPreferenceChanged), widget, G_CONNECT_AFTER);
    }

    s->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(widget), s->content);
    gtk_widget_show(s->content);

    if (!s->restorePlacement()) gtk_widget_show(widget);
    return std::unique_ptr<MainWindow>(new MainWindow(std::move(s)));
}

void* MainWindow::handle() const {
    return state_->window;
}

void* MainWindow::content() const {
    return state_->window ? state_->content : nullptr;
}

void MainWindow::present() {
    GtkWindow* window = state_->window;
    if (!window) return;
    gtk_window_deiconify(window);
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // A real timestamp, so that the window manager's focus-stealing prevention
    // sees a fresh request rather than an old one.
    if (GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window)); gdkWindow && onX11())
        time = gdk_x11_get_server_time(gdkWindow);
#endif
    gtk_window_present_with_time(window, time);
}

void MainWindow::close() {
    if (state_->window) gtk_window_close(state_->window);
}

}  // namespace vantrel
