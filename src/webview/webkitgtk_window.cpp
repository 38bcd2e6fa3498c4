// What the window around the page asks of WebKitGTK: zoom, reload, history,
// find, print, the inspector, the committed address and its security, and the
// mouse's zoom wheel and history buttons.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "webview/webview.h"

namespace vantrel::webview {
namespace {

// Matches the find controller highlights and counts; the bar says no more.
constexpr guint maxMatches = 1000;
constexpr guint32 findOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

constexpr const char* world = "vantrel";  // the relay's isolated world
constexpr const char* historyKeyHandler = "vantrelHistoryKey";

// Alt+Left and Alt+Right, once every listener of the page has had the event (a
// task after its dispatch), when none prevented it. Only keys the user typed count.
constexpr const char* historyKeyScript = R"JS((function () {
  'use strict';
  const handler = window.webkit.messageHandlers.vantrelHistoryKey;
  window.addEventListener('keydown', (event) => {
    if (!event.isTrusted || !event.altKey || event.ctrlKey || event.shiftKey || event.metaKey) return;
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    const forward = event.key === 'ArrowRight';
    setTimeout(() => { if (!event.defaultPrevented) handler.postMessage(forward); }, 0);
  }, true);
})();
)JS";

WebKitWebView* asView(void* view) { return static_cast<WebKitWebView*>(view); }

// A document that came over https whose certificate the engine verified without error.
bool secureDocument(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !g_str_has_prefix(uri, "https:")) return false;
    GTlsCertificate* certificate = nullptr;
    GTlsCertificateFlags errors{};
    return webkit_web_view_get_tls_info(view, &certificate, &errors) && certificate && errors == 0;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const auto* opts = static_cast<const options*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || !opts->onAddressCommitted) return;
    const char* uri = webkit_web_view_get_uri(view);
    opts->onAddressCommitted(uri ? uri : "", secureDocument(view));
}

void onCountedMatches(WebKitFindController*, guint count, gpointer data) {
    const auto* opts = static_cast<const options*>(data);
    if (opts->onFindResult) opts->onFindResult(count);
}

void onFailedToFind(WebKitFindController*, gpointer data) {
    const auto* opts = static_cast<const options*>(data);
    if (opts->onFindResult) opts->onFindResult(0);
}

// Before the engine's own handler, which hands every button to the page.
gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    const auto* opts = static_cast<const options*>(data);
    if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9) || !opts->onMouseButton)
        return FALSE;
    return opts->onMouseButton(event->button);
}

gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    const auto* opts = static_cast<const options*>(data);
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers != GDK_CONTROL_MASK || !opts->onControlWheel) return FALSE;
    int direction = 0;
    if (event->direction == GDK_SCROLL_UP)
        direction = 1;
    else if (event->direction == GDK_SCROLL_DOWN)
        direction = -1;
    else if (event->direction == GDK_SCROLL_SMOOTH && event->delta_y != 0)
        direction = event->delta_y < 0 ? 1 : -1;
    if (direction) opts->onControlWheel(direction);
    return TRUE;  // Control+wheel zooms and never scrolls the page
}

void onHistoryKey(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer data) {
    const auto* opts = static_cast<const options*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(js);
    if (!value || !jsc_value_is_boolean(value) || !opts->onHistoryKey) return;
    opts->onHistoryKey(jsc_value_to_boolean(value));
}

}  // namespace

void WebView::connectWindowSignals() {
    auto* view = asView(nativeView());
    if (!view) return;
    // Bars stack beside the view in a box; the page takes all the room they leave.
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    auto* data = const_cast<options*>(&settings());
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), data);
    g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), data);
    g_signal_connect(view, "scroll-event", G_CALLBACK(onScroll), data);
    WebKitFindController* finder = webkit_web_view_get_find_controller(view);
    g_signal_connect(finder, "counted-matches", G_CALLBACK(onCountedMatches), data);
    g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(onFailedToFind), data);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (webkit_user_content_manager_register_script_message_handler_in_world(content, historyKeyHandler, world)) {
        g_signal_connect(content, (std::string("script-message-received::") + historyKeyHandler).c_str(),
                         G_CALLBACK(onHistoryKey), data);
        WebKitUserScript* script =
            webkit_user_script_new_for_world(historyKeyScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

double WebView::zoom() const { return alive() ? webkit_web_view_get_zoom_level(asView(nativeView())) : 1.0; }

void WebView::setZoom(double level) {
    if (alive()) webkit_web_view_set_zoom_level(asView(nativeView()), level);
}

void WebView::reload(bool bypassCache) {
    if (!alive()) return;
    if (bypassCache)
        webkit_web_view_reload_bypass_cache(asView(nativeView()));
    else
        webkit_web_view_reload(asView(nativeView()));
}

void WebView::goBack() {
    if (alive() && webkit_web_view_can_go_back(asView(nativeView()))) webkit_web_view_go_back(asView(nativeView()));
}

void WebView::goForward() {
    if (alive() && webkit_web_view_can_go_forward(asView(nativeView())))
        webkit_web_view_go_forward(asView(nativeView()));
}

std::string WebView::address() const {
    if (!alive()) return {};
    const char* uri = webkit_web_view_get_uri(asView(nativeView()));
    return uri ? uri : "";
}

void WebView::find(const std::string& text) {
    if (!alive()) return;
    WebKitFindController* finder = webkit_web_view_get_find_controller(asView(nativeView()));
    if (text.empty()) {
        webkit_find_controller_search_finish(finder);
        return;
    }
    webkit_find_controller_search(finder, text.c_str(), findOptions, maxMatches);
    webkit_find_controller_count_matches(finder, text.c_str(), findOptions, maxMatches);
}

void WebView::findNext() {
    if (alive()) webkit_find_controller_search_next(webkit_web_view_get_find_controller(asView(nativeView())));
}

void WebView::findPrevious() {
    if (alive()) webkit_find_controller_search_previous(webkit_web_view_get_find_controller(asView(nativeView())));
}

void WebView::endFind() {
    if (alive()) webkit_find_controller_search_finish(webkit_web_view_get_find_controller(asView(nativeView())));
}

void WebView::print() {
    if (!alive()) return;
    auto* view = asView(nativeView());
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    // Runs the dialog (its own loop) and, when the user prints, the printing,
    // which holds the operation until it ends.
    webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
    g_object_unref(operation);
}

bool WebView::showInspector() {
    if (!alive()) return false;
    auto* view = asView(nativeView());
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) return false;
    webkit_web_inspector_show(webkit_web_view_get_inspector(view));
    return true;
}

}  // namespace vantrel::webview
