// The web view component on WebKitGTK (webkit2gtk-4.1).
//
// WebKitGTK has no window.chrome.webview, and its script message handlers are
// visible to every frame and say nothing about the sender. So the component
// builds the channel itself, for top-level documents of the page's origin only
// (the engine's allow list for user scripts and a check of location.origin keep
// it, and the page script, out of every other origin):
//  - a main-world script at document start defines window.chrome.webview.postMessage
//    (and window.external.invoke), which hands each text to the relay as a
//    cancelable "vantrel-post" event on window; the relay takes a text by
//    cancelling the event, and texts it has not taken yet wait, in order, until it
//    announces itself with "vantrel-relay-ready";
//  - the relay runs in an isolated script world that page content cannot reach:
//    it alone sees the message handler, and it adds its own reading of
//    location.href, so a page cannot claim another address and a cross-origin
//    frame (which cannot dispatch events on the top window) cannot post at all.
// Main-world document-start scripts run before isolated-world ones, hence the queue.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "webview/sandbox.h"
#include "webview/webview.h"

namespace vantrel::webview {
namespace {

constexpr const char* world = "vantrel";
constexpr const char* handlerName = "vantrelPost";

constexpr const char* mainWorldScript = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  const CustomEventType = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const queue = [];

  // True when the relay took the text.
  function offer(text) {
    const event = new CustomEventType('vantrel-post', { detail: text, cancelable: true });
    return !dispatch.call(window, event);
  }
  function flush() {
    while (queue.length && offer(queue[0])) queue.shift();
  }
  function postMessage(text) {
    if (typeof text !== 'string') return;
    queue.push(text);
    flush();
  }
  window.addEventListener('vantrel-relay-ready', flush);

  const webview = Object.freeze({ postMessage });
  try {
    if (typeof window.chrome !== 'object' || window.chrome === null) window.chrome = {};
    Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
  } catch (e) { /* the page replaced window.chrome first */ }
  try {
    Object.defineProperty(window, 'external', {
      value: Object.freeze({ invoke: (s) => postMessage(s) }), configurable: true, writable: true,
    });
  } catch (e) { /* not replaceable here */ }
})();
)JS";

constexpr const char* relayScript = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.vantrelPost;
  const limit = __LIMIT__;
  window.addEventListener('vantrel-post', (event) => {
    const text = event.detail;
    if (typeof text !== 'string' || !event.cancelable) return;
    event.preventDefault();
    // A text over the limit is not copied out of this process.
    if (limit > 0 && text.length > limit) handler.postMessage({ refused: true, source: String(location.href) });
    else handler.postMessage({ text: text, source: String(location.href) });
  }, true);
  window.dispatchEvent(new Event('vantrel-relay-ready'));
})();
)JS";

// Features that would slow or stop a page's work while its window is hidden,
// minimised or covered: the page keeps its timers and animations running.
constexpr const char* backgroundFeaturesOff[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "HiddenPageCSSAnimationSuspension",
    "PageVisibilityBasedProcessSuppression",
};

void disableFeatures(WebKitSettings* settings) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0, n = webkit_feature_list_get_length(all); i < n; ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        for (const char* off : backgroundFeaturesOff)
            if (id == off) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(all);
}

// The script with its "__LIMIT__" replaced by the number.
std::string withLimit(std::string_view script, std::size_t limit) {
    constexpr std::string_view placeholder = "__LIMIT__";
    std::string out(script);
    if (const auto at = out.find(placeholder); at != std::string::npos)
        out.replace(at, placeholder.size(), std::to_string(limit));
    return out;
}

std::string stringProperty(JSCValue* object, const char* name, bool& ok) {
    g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
    if (!value || !jsc_value_is_string(value)) {
        ok = false;
        return {};
    }
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) {
        ok = false;
        return {};
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The bytes end with the string's terminating NUL.
    if (size > 0 && data[size - 1] == '\0') --size;
    return std::string(data ? data : "", size);
}

// A document's origin as the engine reads it; empty for an opaque one (a
// document shown from text, about:blank, data:).
struct originParts {
    std::string scheme, host;
    guint16 port = 0;
    bool operator==(const originParts&) const = default;
    bool empty() const { return scheme.empty() || host.empty(); }
};

originParts originOf(const char* address) {
    originParts parts;
    if (!address || !*address) return parts;
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(address);
    if (!origin) return parts;
    const char* scheme = webkit_security_origin_get_protocol(origin);
    const char* host = webkit_security_origin_get_host(origin);
    if (scheme && host && *host) {
        parts.scheme = scheme;
        parts.host = host;
        std::ranges::transform(parts.host, parts.host.begin(),
                               [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
        parts.port = webkit_security_origin_get_port(origin);
    }
    webkit_security_origin_unref(origin);
    return parts;
}

// The origin as a document's location.origin spells it: "scheme://host[:port]".
std::string originText(const originParts& origin) {
    const bool ipv6 = origin.host.find(':') != std::string::npos;
    std::string text = origin.scheme + "://" + (ipv6 ? "[" + origin.host + "]" : origin.host);
    if (origin.port) text += ":" + std::to_string(origin.port);
    return text;
}

// The engine's allow-list pattern for the origin's addresses. The engine matches
// a pattern's scheme and host only (a port in it matches nothing), so the
// scripts also check the port themselves (guarded).
std::string originPattern(const originParts& origin) {
    const bool ipv6 = origin.host.find(':') != std::string::npos;
    return origin.scheme + "://" + (ipv6 ? "[" + origin.host + "]" : origin.host) + "/*";
}

// The script run only where the document's origin is exactly the page's. The
// origin is made of URL characters; anything else makes a guard that never passes.
std::string guarded(std::string_view source, const std::string& origin) {
    const bool plain = std::ranges::all_of(origin, [](unsigned char c) {
        return g_ascii_isalnum(c) || c == ':' || c == '/' || c == '.' || c == '-' || c == '[' || c == ']';
    });
    std::string script = "if (location.origin === \"" + (plain ? origin : std::string()) + "\") {\n";
    script.append(source);
    script += "\n}\n";
    return script;
}

// A failure of the network itself, as opposed to a load that was cancelled,
// stopped by a policy (a download), or refused by a plug-in.
bool networkLevel(const GError* error) {
    if (!error) return false;
    if (error->domain == WEBKIT_NETWORK_ERROR)
        return error->code != WEBKIT_NETWORK_ERROR_CANCELLED && error->code != WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL &&
               error->code != WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST;
    if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
    return error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR ||
           error->domain == g_quark_from_static_string("soup-session-error-quark");
}

// What the right-click menu keeps: editing and copying, and going back and
// forth in the one window. Items that open windows or tabs, download to disk,
// or act on links in ways the window has no place for are dropped.
bool menuKeeps(WebKitContextMenuAction action, bool developerTools) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
            return true;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return developerTools;
        default:
            return false;
    }
}

// Drops what the menu does not keep, then separators left at either end or
// doubled; submenus are filtered the same way and dropped when left empty.
void filterMenu(WebKitContextMenu* menu, bool developerTools) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(i->data);
        bool keep = webkit_context_menu_item_is_separator(item) ||
                    menuKeeps(webkit_context_menu_item_get_stock_action(item), developerTools);
        if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item); keep && sub) {
            filterMenu(sub, developerTools);
            keep = webkit_context_menu_get_n_items(sub) > 0;
        }
        if (!keep) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    bool lastWasSeparator = true;  // a separator first is dropped
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(i->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && (lastWasSeparator || !i->next))
            webkit_context_menu_remove(menu, item);
        else
            lastWasSeparator = separator;
    }
    g_list_free(items);
    // A separator that ended up last once the one after it went.
    const guint n = webkit_context_menu_get_n_items(menu);
    if (n > 0) {
        WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
        if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
    }
}

}  // namespace

struct WebView::engine {
    options opts;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;  // owned by its window; null once destroyed with it
    originParts page;               // the page's origin; empty when none was given
    std::string pageText;           // as location.origin spells it
    std::string pagePattern;        // the engine's allow-list pattern for it
    // The top-level document's address as of its commit: a load under way does
    // not change whose document asks.
    std::string committed;

    explicit engine(options o) : opts(std::move(o)) {
        if (!opts.pageOrigin.empty()) {
            page = originOf((opts.pageOrigin + "/").c_str());
            // An origin the engine cannot read matches no document at all.
            pagePattern = page.empty() ? "vantrel-none://none/*" : originPattern(page);
            pageText = page.empty() ? "vantrel-none://none" : originText(page);
        }
    }

    // Whether the top-level document now shown is on the page's origin.
    bool showingPage() const {
        if (opts.pageOrigin.empty()) return true;
        const originParts shown = originOf(committed.c_str());
        return !shown.empty() && shown == page;
    }

    ~engine() {
        if (view) {
            g_signal_handlers_disconnect_by_data(view, this);
            g_signal_handlers_disconnect_by_data(view, &opts);
            gtk_widget_destroy(GTK_WIDGET(view));
        }
        if (content) {
            g_signal_handlers_disconnect_by_data(content, this);
            g_signal_handlers_disconnect_by_data(content, &opts);
            g_object_unref(content);
        }
        if (context) {
            g_signal_handlers_disconnect_by_data(context, &opts);
            g_object_unref(context);
        }
    }

    result<void> attach(void* window) {
        if (!window || !GTK_IS_CONTAINER(window)) return err("there is no window to hold the web view");

        // The site is remote content: its web processes run in a bubblewrap
        // sandbox, which needs no folder of ours (storage is the network
        // process's). WebKitGTK aborts when the sandbox fails to start, so it is
        // tried first and a failure is reported instead.
        const bool sandbox = !sandboxDisabledByUser();
        if (!sandbox) {
            log::line("the web process sandbox is off (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set)");
        } else if (auto usable = checkSandbox(); !usable) {
            return err("the page's sandbox cannot start on this computer, so the page is not shown: " +
                       usable.error().text);
        }

        const auto& folder = opts.userDataFolder;
        const std::string data = folder.string();
        const std::string cache = (folder / "Cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", folder.empty() ? nullptr : data.c_str(),
            "base-cache-directory", folder.empty() ? nullptr : cache.c_str(), nullptr);
        // Cookies outlive the process, like the rest of the site's data.
        if (!folder.empty()) {
            const std::string cookies = (folder / "cookies.sqlite").string();
            webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                         cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);

        content = webkit_user_content_manager_new();
        if (!webkit_user_content_manager_register_script_message_handler_in_world(content, handlerName, world))
            return err("the message handler could not be registered");
        g_signal_connect(content, (std::string("script-message-received::") + handlerName).c_str(),
                         G_CALLBACK(onScriptMessage), this);
        addUserScript(mainWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
        addUserScript(withLimit(relayScript, opts.messageLimit).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, world);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
        WebKitSettings* viewSettings = webkit_web_view_get_settings(view);
        // getUserMedia exists only with media streams on; the camera answer needs it.
        webkit_settings_set_enable_media_stream(viewSettings, TRUE);
        // Every page shown is a fresh document whose page script says "hello";
        // a page kept whole for Back would come back with stale state and silent.
        webkit_settings_set_enable_page_cache(viewSettings, FALSE);
        webkit_settings_set_enable_developer_extras(viewSettings, opts.developerTools);
        if (opts.simulatedCamera) webkit_settings_set_enable_mock_capture_devices(viewSettings, TRUE);
        if (!opts.hardwareAcceleration)
            webkit_settings_set_hardware_acceleration_policy(viewSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        disableFeatures(viewSettings);
        const GdkRGBA background{opts.background.r / 255.0, opts.background.g / 255.0, opts.background.b / 255.0,
                                 opts.background.a / 255.0};
        webkit_web_view_set_background_color(view, &background);
        g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(onTerminated), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), this);
        // The window destroys the view when it goes; from then on nothing may use it.
        g_signal_connect(view, "destroy", G_CALLBACK(onDestroyed), this);

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        return {};
    }

    // Only into documents of the page's origin: another origin reached in the
    // window (a redirect, a link, a frame) gets neither the channel nor the page script.
    void addUserScript(std::string_view text, WebKitUserContentInjectedFrames frames, const char* worldName) {
        const char* const allow[] = {pagePattern.c_str(), nullptr};
        const char* const* allowList = pagePattern.empty() ? nullptr : allow;
        const std::string code = pagePattern.empty() ? std::string(text) : guarded(text, pageText);
        const char* source = code.c_str();
        WebKitUserScript* script =
            worldName ? webkit_user_script_new_for_world(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                         worldName, allowList, nullptr)
                      : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList,
                                               nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer data) {
        auto* self = static_cast<engine*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(js);
        if (!value || !jsc_value_is_object(value)) return;
        bool ok = true;
        std::string source = stringProperty(value, "source", ok);
        if (!ok) return;
        // The relay refused the text for its length; it never left the page's process.
        g_autoptr(JSCValue) refused = jsc_value_object_get_property(value, "refused");
        if (refused && jsc_value_is_boolean(refused) && jsc_value_to_boolean(refused)) {
            if (self->opts.onWebMessageRefused) self->opts.onWebMessageRefused(source);
            return;
        }
        std::string text = stringProperty(value, "text", ok);
        if (!ok || !self->opts.onWebMessage) return;
        self->opts.onWebMessage(text, source);
    }

    static permissionKind kindOf(WebKitPermissionRequest* request) {
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            if (webkit_user_media_permission_is_for_display_device(media)) return permissionKind::screen;
            bool video = webkit_user_media_permission_is_for_video_device(media);
            bool audio = webkit_user_media_permission_is_for_audio_device(media);
            if (video && audio) return permissionKind::cameraAndMicrophone;
            if (video) return permissionKind::camera;
            if (audio) return permissionKind::microphone;
            return permissionKind::other;
        }
        if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return permissionKind::geolocation;
        if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return permissionKind::notifications;
        if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return permissionKind::clipboard;
        if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return permissionKind::deviceInfo;
        if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return permissionKind::pointerLock;
        if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return permissionKind::mediaKeySystem;
        if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return permissionKind::websiteDataAccess;
        return permissionKind::other;
    }

    // A request held for the user's answer: the engine waits while the object
    // lives unanswered, so one that is dropped is denied.
    struct heldRequest {
        WebKitPermissionRequest* request;
        bool answered = false;
        explicit heldRequest(WebKitPermissionRequest* r) : request(WEBKIT_PERMISSION_REQUEST(g_object_ref(r))) {}
        ~heldRequest() {
            answer(false);
            g_object_unref(request);
        }
        heldRequest(const heldRequest&) = delete;
        heldRequest& operator=(const heldRequest&) = delete;
        void answer(bool allow) {
            if (std::exchange(answered, true)) return;
            if (allow) webkit_permission_request_allow(request);
            else webkit_permission_request_deny(request);
        }
    };

    // Answers what the options name, for the page's own top-level document only;
    // everything else goes to the user when there is someone to ask, else to the
    // engine. The engine does not say which frame asks: a frame of another origin
    // in the page reaches a device only when the page delegated it (the frame's
    // allow attribute).
    static gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
        auto* self = static_cast<engine*>(data);
        const permissionKind kind = kindOf(request);
        if (self->showingPage()) {
            const auto& answers = self->opts.permissionAnswers;
            auto found = answers.find(kind);
            if (found != answers.end() && found->second != permissionState::defaultAnswer) {
                if (found->second == permissionState::allow) webkit_permission_request_allow(request);
                else webkit_permission_request_deny(request);
                return TRUE;
            }
        }
        if (!self->opts.onPermissionRequest) return FALSE;
        permissionRequest asked;
        asked.kind = kind;
        const char* address = webkit_web_view_get_uri(view);
        asked.address = address ? address : "";
        if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
            const char* domain = webkit_website_data_access_permission_request_get_requesting_domain(
                WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request));
            asked.requester = domain ? domain : "";
        }
        auto held = std::make_shared<heldRequest>(request);
        asked.answer = [held](bool allow) { held->answer(allow); };
        self->opts.onPermissionRequest(std::move(asked));
        return TRUE;
    }

    static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<engine*>(data);
        if (self->opts.onProcessFailed) self->opts.onProcessFailed();
    }

    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<engine*>(data);
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const char* address = webkit_web_view_get_uri(view);
        self->committed = address ? address : "";
        if (self->opts.onDocumentCommitted) self->opts.onDocumentCommitted();
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* address, GError* error, gpointer data) {
        auto* self = static_cast<engine*>(data);
        if (!networkLevel(error) || !self->opts.onNetworkFailure) return FALSE;
        const bool shown = self->opts.onNetworkFailure(address ? address : "", error->message ? error->message : "");
        return shown ? TRUE : FALSE;
    }

    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
        filterMenu(menu, static_cast<engine*>(data)->opts.developerTools);
        // An empty menu is not shown at all.
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    static void onDestroyed(GtkWidget*, gpointer data) {
        static_cast<engine*>(data)->view = nullptr;
    }
};

result<std::unique_ptr<WebView>> WebView::create(void* window, options opts) {
    auto e = std::make_unique<engine>(std::move(opts));
    if (auto attached = e->attach(window); !attached) return std::unexpected(attached.error());
    auto view = std::unique_ptr<WebView>(new WebView(std::move(e)));
    view->connectWindowSignals();
    view->connectDownloads();
    return view;
}

WebView::WebView(std::unique_ptr<engine> e) : engine_(std::move(e)) {}
WebView::~WebView() = default;

bool WebView::alive() const {
    return engine_->view != nullptr;
}

void* WebView::nativeView() const {
    return engine_->view;
}

const options& WebView::settings() const {
    return engine_->opts;
}

void WebView::addDocumentStartScript(const std::string& script) {
    if (alive()) engine_->addUserScript(script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
}

void WebView::focus() {
    if (alive()) gtk_widget_grab_focus(GTK_WIDGET(engine_->view));
}

void WebView::navigate(const std::string& address) {
    if (alive()) webkit_web_view_load_uri(engine_->view, address.c_str());
}

// No base address: the document gets an opaque origin, not the page's.
void WebView::showHtml(const std::string& html) {
    if (alive()) webkit_web_view_load_html(engine_->view, html.c_str(), nullptr);
}

namespace {

void onScriptRan(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void()>> ran(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    (*ran)();
}

}  // namespace

void WebView::executeScript(const std::string& script, std::function<void()> ran) {
    if (!alive()) {
        if (ran) ran();
        return;
    }
    if (!ran) {
        webkit_web_view_evaluate_javascript(engine_->view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    // The task holds the view until it completes, which it always does: with the
    // script's value, its exception, or an error when the page or its process goes.
    webkit_web_view_evaluate_javascript(engine_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, onScriptRan, new std::function<void()>(std::move(ran)));
}

}  // namespace vantrel::webview
