/*
 * Turns keys, mouse buttons and control-wheel turns in a browser window into actions on its web
 * view, and places a find bar and an off-site bar around the page. Input is mapped to a command,
 * which one function, run, carries out while the view is alive. The constructor builds the bars,
 * prepare puts callbacks into the view's options before the view is made, and attach takes the
 * finished view and starts listening for keys. The callbacks share one heap-allocated state by raw
 * pointer, so none of them may be called once PageControls is gone.
 */
#include "main/page_controls.h"

#include <gtk/gtk.h>

#include <utility>

#include "base/log.h"
#include "main/find_bar.h"
#include "main/shortcuts.h"
#include "main/site_bar.h"
#include "main/site_origin.h"
#include "main/window.h"

namespace vantrel {
namespace {

constexpr const char* css = R"CSS(
.vantrel-bar { background: #1c1c1c; color: #f2f2f2; padding: 3px 8px; border-bottom: 1px solid #2b2b2b; }
.vantrel-bar label { color: #f2f2f2; }
.vantrel-bar button, .vantrel-bar image { color: #c8c8c8; }
.vantrel-bar button.vantrel-back { background: #8EC641; background-image: none; color: #0b1400; border: 1px solid #8EC641;
                                   border-radius: 6px; padding: 2px 12px; font-weight: bold; box-shadow: none; text-shadow: none; }
.vantrel-bar button.vantrel-back label { color: #0b1400; }
)CSS";

// The flag is shared by all windows, so the style is added once per process. It has no lock, so
// PageControls must be built on one thread.
void applyBarLook() {
    static bool done = false;
    if (done) return;
    done = true;
    addScreenStyle(css);
}

}  // namespace

struct PageControls::state {
    url page;
    pageControlsHooks hooks;
    double zoom = 1.0;
    // Not owned, and null until attach; code that uses it asks ready() first.
    webview::WebView* view = nullptr;
    // GObject sets this to null when the window goes, through the weak pointer added in the
    // constructor. The destructor reads it to learn whether anything is left to undo.
    GtkWidget* window = nullptr;
    std::unique_ptr<FindBar> findBar;
    std::unique_ptr<SiteBar> siteBar;

    bool ready() const { return view && view->alive(); }

    // The level is stored even without a live view, so zoom() still reports it and attach can
    // apply it.
    void setZoom(double level) {
        zoom = level;
        if (ready()) view->setZoom(level);
    }

    void reload(bool bypassCache) {
        if (!ready()) return;
        // The offline page is a document made of text: its reload is its "Try again".
        if (!isWebAddress(view->address())) {
            if (hooks.tryAgain) hooks.tryAgain();
            return;
        }
        view->reload(bypassCache);
    }

    // The result says whether the input was used. It is false without a live view, for closing a
    // find bar that is not open, and when showInspector returns false. Zoom steps start from the
    // stored level, not from one read back from the view.
    bool run(command c) {
        if (!ready()) return false;
        switch (c) {
            case command::zoomIn:
                setZoom(zoomedIn(zoom));
                return true;
            case command::zoomOut:
                setZoom(zoomedOut(zoom));
                return true;
            case command::zoomReset:
                setZoom(1.0);
                return true;
            case command::reload:
                reload(false);
                return true;
            case command::reloadBypassingCache:
                reload(true);
                return true;
            case command::back:
                view->goBack();
                return true;
            case command::forward:
                view->goForward();
                return true;
            case command::find:
                findBar->open();
                return true;
            case command::findNext:
                findBar->step(true);
                return true;
            case command::findPrevious:
                findBar->step(false);
                return true;
            case command::closeFind:
                if (!findBar->shown()) return false;
                findBar->close();
                return true;
            case command::print:
                view->print();
                return true;
            case command::inspector:
                return view->showInspector();
        }
        return false;
    }

    // After the window's own handling, which gave the key to the page first: a
    // key the page kept never comes here.
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* s = static_cast<state*>(data);
        const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
        const keyPress press{event->keyval, (modifiers & GDK_CONTROL_MASK) != 0, (modifiers & GDK_SHIFT_MASK) != 0,
                             (modifiers & GDK_MOD1_MASK) != 0};
        // The place of the focus is part of the lookup, so a key can mean one thing in the find
        // bar and another in the page. Returning FALSE, for no command or one that was not used,
        // leaves the key unhandled for GTK.
        const auto found = commandForKey(press, s->findBar->focused() ? keyPlace::findBar : keyPlace::page);
        return found && s->run(*found);
    }

    // offSiteHost yields a host only for an address off the site, so moving from one foreign host
    // to another logs again and updates the bar. On the site, the bar is hidden and a line logged
    // only if it was up, which keeps ordinary navigation out of the log.
    void addressCommitted(const std::string& address, bool secure) {
        if (auto host = offSiteHost(page, address)) {
            log::line("the page is off the site, on " + *host + (secure ? " (secure)" : " (not secure)"));
            siteBar->show(*host, secure);
        } else if (siteBar->shown()) {
            log::line("the page is back on the site");
            siteBar->hide();
        }
    }
};

PageControls::PageControls(MainWindow& window, const url& page, double zoom, pageControlsHooks hooks)
    : state_(std::make_unique<state>()) {
    applyBarLook();
    auto* s = state_.get();
    s->page = page;
    s->hooks = std::move(hooks);
    s->zoom = zoom;
    s->window = GTK_WIDGET(window.handle());
    g_object_add_weak_pointer(G_OBJECT(s->window), reinterpret_cast<gpointer*>(&s->window));
    // The site bar first: it sits above the find bar.
    s->siteBar = std::make_unique<SiteBar>(window.content(), page.hostWithPort(), [s] {
        if (s->hooks.home) s->hooks.home();
    });
    findBarHooks find;
    find.search = [s](const std::string& text) {
        if (s->ready()) s->view->find(text);
    };
    find.next = [s] {
        if (s->ready()) s->view->findNext();
    };
    find.previous = [s] {
        if (s->ready()) s->view->findPrevious();
    };
    // Closing the find bar gives the keyboard back to the page.
    find.closed = [s] {
        if (s->ready()) s->view->focus();
    };
    s->findBar = std::make_unique<FindBar>(window.content(), std::move(find));
}

PageControls::~PageControls() {
    // A window that is already gone took its handlers and the weak pointer with it. Otherwise both
    // must be removed here: they hold addresses inside state_, which is freed right after this
    // body.
    if (!state_->window) return;
    g_signal_handlers_disconnect_by_data(state_->window, state_.get());
    g_object_remove_weak_pointer(G_OBJECT(state_->window), reinterpret_cast<gpointer*>(&state_->window));
}

void PageControls::prepare(webview::options& options) {
    auto* s = state_.get();
    options.onAddressCommitted = [s](const std::string& address, bool secure) { s->addressCommitted(address, secure); };
    options.onFindResult = [s](unsigned count) { s->findBar->matches(count); };
    options.onMouseButton = [s](unsigned button) {
        const auto found = commandForButton(button);
        return found && s->run(*found);
    };
    options.onHistoryKey = [s](bool forward) { s->run(forward ? command::forward : command::back); };
    // Only the sign of direction counts: each call moves the zoom by one step, however large the
    // value.
    options.onControlWheel = [s](int direction) { s->run(direction > 0 ? command::zoomIn : command::zoomOut); };
}

void PageControls::attach(webview::WebView& view) {
    auto* s = state_.get();
    s->view = &view;
    if (s->zoom != 1.0) view.setZoom(s->zoom);
    // Connected "after" so that the window's own handler, which offers the key to the focused
    // widget, runs first. A plain connect would run before it and take shortcuts away from the
    // page.
    g_signal_connect_after(s->window, "key-press-event", G_CALLBACK(state::onKey), s);
}

double PageControls::zoom() const { return state_->zoom; }

bool PageControls::holdsFocus() const { return state_->findBar->focused(); }

}  // namespace vantrel
