#pragma once
// What a browser window gives the page around it: its keys and mouse buttons
// (zoom, reload, history, find, print, the inspector), the find bar and the bar
// shown while the page is off the site. Keys reach it only when the page has
// not kept them.
#include <functional>
#include <memory>
#include <string>

#include "base/url.h"
#include "webview/webview.h"

namespace vantrel {

class MainWindow;

struct pageControlsHooks {
    // Reload on the offline page: the site is tried again at once.
    std::function<void()> tryAgain;
    // Back to the site from a page off it.
    std::function<void()> home;
};

class PageControls {
public:
    // Packs the bars into the window; zoom is the level to start with.
    PageControls(MainWindow& window, const url& page, double zoom, pageControlsHooks hooks);
    ~PageControls();
    PageControls(const PageControls&) = delete;
    PageControls& operator=(const PageControls&) = delete;

    // Before the view is made: its callbacks for the bars, the wheel and the buttons.
    void prepare(webview::options& options);
    // Once it is made: the zoom, and the window's keys.
    void attach(webview::WebView& view);

    double zoom() const;
    // A bar has the keyboard: the page does not take it when the window comes back.
    bool holdsFocus() const;

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace vantrel
