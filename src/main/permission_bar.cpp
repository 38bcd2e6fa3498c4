/*
 * Puts permission requests to the user in a bar, one at a time, and passes each answer back
 * through the request's callback. A request gets an id; the queue holds what is asked under that
 * id and decides the order, while a map beside it holds the callback. A click, a close or a new
 * document takes ids out of the queue, settles their callbacks and then redraws the bar from the
 * new front. Requests the queue can decide at once skip the bar. Queue and map must change
 * together, or a request would stay unanswered.
 */
#include "main/permission_bar.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/url.h"
#include "main/permission_queue.h"
#include "main/window.h"

namespace vantrel {
namespace {

// The bar's answer buttons: Allow in the app's green, as the site bar's button.
constexpr const char* css = R"CSS(
.vantrel-bar button.vantrel-allow { background: #8EC641; background-image: none; color: #0b1400; border: 1px solid #8EC641;
                                    border-radius: 6px; padding: 2px 12px; font-weight: bold; box-shadow: none; text-shadow: none; }
.vantrel-bar button.vantrel-allow label { color: #0b1400; }
.vantrel-bar button.vantrel-block { border-radius: 6px; padding: 2px 12px; }
)CSS";

// Kinds without a case of their own get the question mark, so a new kind still shows an icon.
const char* iconOf(webview::permissionKind kind) {
    using webview::permissionKind;
    switch (kind) {
        case permissionKind::notifications:
            return "preferences-system-notifications-symbolic";
        case permissionKind::geolocation:
            return "find-location-symbolic";
        case permissionKind::camera:
        case permissionKind::cameraAndMicrophone:
        case permissionKind::deviceInfo:
            return "camera-web-symbolic";
        case permissionKind::microphone:
            return "audio-input-microphone-symbolic";
        case permissionKind::screen:
            return "video-display-symbolic";
        case permissionKind::clipboard:
            return "edit-paste-symbolic";
        default:
            return "dialog-question-symbolic";
    }
}

}  // namespace

struct PermissionBar::parts {
    PermissionQueue queue;
    std::map<std::uint64_t, std::function<void(bool)>> answers;  // of the waiting requests, by id
    // Raised before use, so the first id is 1. A request answered at once uses up an id too, and
    // ids are not reused.
    std::uint64_t lastId = 0;
    std::set<std::string> told;  // the answers without a bar logged in this document
    GtkWidget* bar = nullptr;  // held: it may outlive its window
    GtkWidget* icon = nullptr;
    GtkWidget* question = nullptr;

    // The callback is taken out of the map before it is called, so it runs at most once, and code
    // it triggers finds the map already up to date. An unknown id does nothing, and an empty
    // callback is dropped.
    void settle(std::uint64_t id, bool allowed) {
        auto found = answers.find(id);
        if (found == answers.end()) return;
        auto answer = std::move(found->second);
        answers.erase(found);
        if (answer) answer(allowed);
    }

    // The first waiting request, or nothing.
    void update() {
        // The bar is drawn from the queue's front alone, so this must run after a change to the
        // queue while the bar is in use; otherwise it would go on showing a request that is
        // already settled.
        const permissionAsk* front = queue.front();
        if (!front) {
            gtk_widget_hide(bar);
            return;
        }
        gtk_image_set_from_icon_name(GTK_IMAGE(icon), iconOf(front->kind), GTK_ICON_SIZE_BUTTON);
        gtk_label_set_text(GTK_LABEL(question), permissionQuestion(front->who, front->kind).c_str());
        gtk_widget_show(bar);
    }

    void answered(bool allowed) {
        const permissionAsk* front = queue.front();
        if (!front) return;
        // Logged before the queue is changed, because front points to the request that the answer
        // is about to remove.
        log::line(std::string(allowed ? "permission allowed: " : "permission blocked: ") +
                  permissionQuestion(front->who, front->kind));
        // One answer may settle several requests. Each comes back with its own id and result, so
        // the loop uses done.allowed rather than the button's value.
        for (const auto& done : queue.answer(allowed)) settle(done.id, done.allowed);
        update();
    }

    static void onAllow(GtkButton*, gpointer data) { static_cast<parts*>(data)->answered(true); }
    static void onBlock(GtkButton*, gpointer data) { static_cast<parts*>(data)->answered(false); }

    static void onClose(GtkButton*, gpointer data) {
        auto* p = static_cast<parts*>(data);
        const permissionAsk* front = p->queue.front();
        if (!front) return;
        log::line("permission closed: " + permissionQuestion(front->who, front->kind));
        // Unlike Block, dismiss gives back at most one id, and only that request is refused here;
        // others stay queued and the next one is shown.
        if (auto id = p->queue.dismiss()) p->settle(*id, false);
        p->update();
    }
};

PermissionBar::PermissionBar(void* box) : parts_(std::make_unique<parts>()) {
    static bool styled = false;
    // The style is added once per process, whichever bar comes first. These rules cover only the
    // buttons; those for .vantrel-bar itself are in page_controls.cpp.
    if (!std::exchange(styled, true)) addScreenStyle(css);
    auto* p = parts_.get();
    p->bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    g_object_ref_sink(p->bar);
    gtk_style_context_add_class(gtk_widget_get_style_context(p->bar), "vantrel-bar");
    gtk_style_context_add_class(gtk_widget_get_style_context(p->bar), "vantrel-permission-bar");
    p->icon = gtk_image_new();
    p->question = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(p->question), PANGO_ELLIPSIZE_MIDDLE);
    // Alt+A and Alt+B answer from the keyboard; the page keeps the focus.
    GtkWidget* allow = gtk_button_new_with_mnemonic("_Allow");
    GtkWidget* block = gtk_button_new_with_mnemonic("_Block");
    GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(close, "Close (blocks this request only)");
    gtk_style_context_add_class(gtk_widget_get_style_context(allow), "vantrel-allow");
    gtk_style_context_add_class(gtk_widget_get_style_context(block), "vantrel-block");
    for (GtkWidget* button : {allow, block, close}) gtk_widget_set_can_focus(button, FALSE);
    gtk_box_pack_start(GTK_BOX(p->bar), p->icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p->bar), p->question, FALSE, FALSE, 0);
    // Widgets packed at the end fill from the right edge inwards, so the bar reads Block, Allow,
    // close from left to right.
    gtk_box_pack_end(GTK_BOX(p->bar), close, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(p->bar), allow, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(p->bar), block, FALSE, FALSE, 0);
    g_signal_connect(allow, "clicked", G_CALLBACK(parts::onAllow), p);
    g_signal_connect(block, "clicked", G_CALLBACK(parts::onBlock), p);
    g_signal_connect(close, "clicked", G_CALLBACK(parts::onClose), p);
    // The order matters. show_all makes the children visible, hide then takes away the bar alone,
    // and no_show_all keeps a later show_all on the window from revealing an empty bar. Set
    // earlier, it would make this show_all skip the bar. Afterwards update needs to show or hide
    // only the bar itself.
    gtk_widget_show_all(p->bar);
    gtk_widget_hide(p->bar);
    gtk_widget_set_no_show_all(p->bar, TRUE);
    gtk_box_pack_start(GTK_BOX(box), p->bar, FALSE, FALSE, 0);
}

PermissionBar::~PermissionBar() {
    auto* p = parts_.get();
    // Waiting requests are refused so that no callback is left without an answer. The bar is not
    // redrawn: its icon and label are not held by references of their own and may have gone with
    // the window.
    for (auto id : p->queue.drop()) p->settle(id, false);
    // Destroying the bar takes it out of its box and ends the buttons' handlers, which carry the
    // address of parts_. The unref then gives up the reference taken in the constructor, which
    // kept this pointer valid until here.
    gtk_widget_destroy(p->bar);
    g_object_unref(p->bar);
}

void PermissionBar::ask(webview::permissionRequest request) {
    auto* p = parts_.get();
    auto origin = permissionOrigin(request.address);
    auto at = parseUrl(request.address);
    if (!origin || !at) {  // not a document from the network: nobody to name
        if (request.answer) request.answer(false);
        return;
    }
    permissionAsk what;
    what.kind = request.kind;
    what.who = request.requester.empty() ? at->hostWithPort() : request.requester;
    // A frame's site asking for its data is answered apart from the document's own.
    what.origin = request.requester.empty() ? *origin : *origin + " " + request.requester;
    // Both texts are built now because what is moved into the queue below.
    const std::string question = permissionQuestion(what.who, what.kind);
    const std::string key = what.origin + "\n" + question;
    const std::uint64_t id = ++p->lastId;
    // Read before the queue is asked, since asking may change the count. It affects only the
    // wording of the log line; the queue itself decides the answer.
    const bool full = p->queue.waiting() >= PermissionQueue::maxWaiting;
    if (auto known = p->queue.ask(id, std::move(what))) {
        const char* how = *known ? "permission allowed as before: "
                          : full ? "permission blocked, too many waiting: "
                                 : "permission blocked as before: ";
        // Said once per document: a page may ask in a loop.
        if (p->told.insert(how + key).second) log::line(how + question);
        if (request.answer) request.answer(*known);
        return;
    }
    log::line("permission asked: " + question);
    // Only a request left waiting gets an entry here. If others are ahead of it, the update below
    // draws the same front again and this one waits its turn.
    p->answers[id] = std::move(request.answer);
    p->update();
}

void PermissionBar::documentChanged() {
    auto* p = parts_.get();
    // Cleared even when nothing was waiting, so that the new document's automatic answers are
    // logged afresh.
    p->told.clear();
    const auto dropped = p->queue.drop();
    if (dropped.empty()) return;
    log::line("permission requests of the document before refused: " + std::to_string(dropped.size()));
    for (auto id : dropped) p->settle(id, false);
    p->update();
}

bool PermissionBar::shown() const { return gtk_widget_get_visible(parts_->bar); }

}  // namespace vantrel
