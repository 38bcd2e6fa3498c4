#pragma once
// The download bar at the foot of the window: one row per download (its name,
// progress, size, Cancel; once it is whole Open and Show in folder; a failure
// with its reason). Shown only while it has a row. The files go to the user's
// download folder under a partial name until they are whole, never over an
// existing file; closing the app cancels what runs and removes its partial files.
#include <memory>

#include "webview/download.h"

namespace vantrel {

class DownloadBar {
public:
    // Packs the bar, hidden, at the end of box (a GtkBox*); window is the GtkWindow*
    // whose focus decides whether a finished download is also told to the desktop.
    DownloadBar(void* box, void* window);
    ~DownloadBar();
    DownloadBar(const DownloadBar&) = delete;
    DownloadBar& operator=(const DownloadBar&) = delete;

    // A download the view began (its onDownload).
    void add(std::shared_ptr<webview::Download> download);
    // The app is closing: cancels every running download and removes its partial
    // file. Touches no widget (the window may be gone).
    void cancelAll();

    struct parts;

private:
    std::unique_ptr<parts> parts_;
};

}  // namespace vantrel
