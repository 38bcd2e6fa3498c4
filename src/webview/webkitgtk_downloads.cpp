// Downloads on WebKitGTK: what the engine saves (a link with `download`, an
// attachment) and responses of a type the view cannot show, which it would
// otherwise drop; each is handed to the window as a Download.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "webview/webview.h"

namespace vantrel::webview {
namespace {

class webkitDownload final : public Download, public std::enable_shared_from_this<webkitDownload> {
public:
    explicit webkitDownload(WebKitDownload* d) : native_(WEBKIT_DOWNLOAD(g_object_ref(d))) {}

    // A download let go before it ended is cancelled; should the engine still ask
    // where it goes, it is refused rather than left to the engine's default place.
    ~webkitDownload() override {
        g_signal_handlers_disconnect_by_data(native_, this);
        if (!ended_) {
            g_signal_connect(native_, "decide-destination", G_CALLBACK(refuseDestination), nullptr);
            webkit_download_cancel(native_);
        }
        g_object_unref(native_);
    }

    void connect() {
        g_signal_connect(native_, "decide-destination", G_CALLBACK(onDecideDestination), this);
        g_signal_connect(native_, "received-data", G_CALLBACK(onReceivedData), this);
        g_signal_connect(native_, "failed", G_CALLBACK(onFailed), this);
        g_signal_connect(native_, "finished", G_CALLBACK(onFinished), this);
    }

    std::string address() const override {
        WebKitURIRequest* request = webkit_download_get_request(native_);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        return uri ? uri : "";
    }

    void cancel() override {
        if (!ended_) webkit_download_cancel(native_);
    }

    void listen(downloadEvents events) override { events_ = std::move(events); }

private:
    static gboolean refuseDestination(WebKitDownload* d, gchar*, gpointer) {
        webkit_download_cancel(d);
        return TRUE;
    }

    // Each handler holds the download while the window's code runs: that code
    // may let go of its own reference.
    static gboolean onDecideDestination(WebKitDownload* d, gchar* suggested, gpointer data) {
        auto self = static_cast<webkitDownload*>(data)->shared_from_this();
        std::filesystem::path file;
        if (self->events_.destination) file = self->events_.destination(suggested ? suggested : "");
        gchar* uri = file.empty() ? nullptr : g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (!uri) {
            webkit_download_cancel(d);
            return TRUE;
        }
        webkit_download_set_allow_overwrite(d, FALSE);
        webkit_download_set_destination(d, uri);
        g_free(uri);
        return TRUE;
    }

    static void onReceivedData(WebKitDownload* d, guint64, gpointer data) {
        auto self = static_cast<webkitDownload*>(data)->shared_from_this();
        if (self->ended_ || !self->events_.progress) return;
        WebKitURIResponse* response = webkit_download_get_response(d);
        const guint64 total = response ? webkit_uri_response_get_content_length(response) : 0;
        self->events_.progress(webkit_download_get_received_data_length(d), total);
    }

    // The engine reports "failed" and then "finished" for a download that stopped.
    static void onFailed(WebKitDownload*, GError* error, gpointer data) {
        auto self = static_cast<webkitDownload*>(data)->shared_from_this();
        if (std::exchange(self->ended_, true)) return;
        const bool cancelled =
            error && error->domain == WEBKIT_DOWNLOAD_ERROR && error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER;
        const std::string why = error && error->message ? error->message : "the download stopped";
        if (self->events_.failed) self->events_.failed(why, cancelled);
    }

    // The engine also calls a body cut short by a closed connection finished;
    // one shorter than the length its response announced is a failure.
    static void onFinished(WebKitDownload* d, gpointer data) {
        auto self = static_cast<webkitDownload*>(data)->shared_from_this();
        if (std::exchange(self->ended_, true)) return;
        const guint64 received = webkit_download_get_received_data_length(d);
        if (const guint64 announced = announcedLength(d); announced && received < announced) {
            if (self->events_.failed) self->events_.failed("the connection closed before the whole file came", false);
            return;
        }
        if (self->events_.finished) self->events_.finished();
    }

    // The response's Content-Length when it counts the bytes saved: not for a
    // body the network decoded (gzip), whose saved size is another.
    static guint64 announcedLength(WebKitDownload* d) {
        WebKitURIResponse* response = webkit_download_get_response(d);
        if (!response) return 0;
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        const char* encoding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
        if (encoding && *encoding && g_ascii_strcasecmp(encoding, "identity") != 0) return 0;
        return webkit_uri_response_get_content_length(response);
    }

    WebKitDownload* native_;
    downloadEvents events_;
    bool ended_ = false;
};

void onDownloadStarted(WebKitWebContext*, WebKitDownload* d, gpointer data) {
    const auto* opts = static_cast<const options*>(data);
    if (!opts->onDownload) return;
    auto handle = std::make_shared<webkitDownload>(d);
    handle->connect();
    opts->onDownload(handle);
}

// A top-level response the view cannot show (an archive, a program) is saved
// rather than dropped. A frame's is left to the engine, which drops it: a frame
// does not put files on the user's disk behind the page's back.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response) ||
        !webkit_response_policy_decision_is_main_frame_main_resource(response))
        return FALSE;
    webkit_policy_decision_download(decision);
    return TRUE;
}

}  // namespace

void WebView::connectDownloads() {
    auto* view = static_cast<WebKitWebView*>(nativeView());
    if (!view || !settings().onDownload) return;
    auto* data = const_cast<options*>(&settings());
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(onDownloadStarted), data);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), data);
}

}  // namespace vantrel::webview
