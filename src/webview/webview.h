#pragma once
// The web view component: the one embedded web view in the main window, on the
// UI thread. A WebView owns its options and its engine (WebKitGTK here; one
// backend file per system defines the engine and these methods).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "webview/download.h"

namespace vantrel::webview {

enum class permissionKind {
    camera,
    microphone,
    cameraAndMicrophone,
    screen,  // the screen's picture (display capture)
    geolocation,
    notifications,
    clipboard,          // reading the clipboard
    deviceInfo,         // the names of the cameras and microphones
    pointerLock,
    mediaKeySystem,     // protected media's key system
    websiteDataAccess,  // a frame's cookies and storage while on another site
    other,
};
enum class permissionState { defaultAnswer, allow, deny };

// A document's request that the options do not answer, put to the user.
struct permissionRequest {
    permissionKind kind = permissionKind::other;
    std::string address;  // the top-level document's when it asked
    // Who asks when it is not the top-level document (a frame's site), else empty.
    std::string requester;
    // Allows (true) or denies the request; the first call counts. A request
    // whose last copy goes unanswered is denied.
    std::function<void(bool allow)> answer;
};

struct color {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// Given when the view is made; the view keeps them for its life.
struct options {
    std::filesystem::path userDataFolder;
    // The page's origin, "scheme://host[:port]". Only a top-level document of this
    // origin gets permissionAnswers and the document-start scripts; every other
    // document has the engine's defaults and nothing of ours.
    std::string pageOrigin;
    std::map<permissionKind, permissionState> permissionAnswers;
    // What the view shows where the page draws nothing (and before the first page).
    color background;
    bool developerTools = false;
    // The engine's simulated capture devices instead of the computer's camera.
    bool simulatedCamera = false;
    // False: the engine draws on the processor with compositing off (WebKitGTK's
    // hardware acceleration policy "never"); true keeps the engine's default.
    bool hardwareAcceleration = true;
    // The text a top-level document posted and that document's address, read by
    // the component itself (never taken from the page).
    std::function<void(const std::string& text, const std::string& source)> onWebMessage;
    // Texts longer than this (0: no limit) are refused in the page's process,
    // and only the posting document's address is handed over. The length is the
    // script's (UTF-16 units), never more than the text's UTF-8 bytes.
    std::size_t messageLimit = 0;
    std::function<void(const std::string& source)> onWebMessageRefused;
    std::function<void()> onProcessFailed;
    // A top-level load failed at the network level (refused, no answer, name
    // lookup, TLS, time-out; not a cancelled load, not an HTTP status): the
    // address and the engine's error text. True: the handler shows something
    // else, so the engine's own error page is not shown.
    std::function<bool(const std::string& address, const std::string& error)> onNetworkFailure;
    // A new top-level document took the view's place (before its scripts run).
    std::function<void()> onDocumentCommitted;

    // The window around the page. A new top-level document's address and whether
    // it came over a verified secure connection.
    std::function<void(const std::string& address, bool secure)> onAddressCommitted;
    // A search's number of matches (0: none), after find, findNext or findPrevious.
    std::function<void(unsigned matches)> onFindResult;
    // The mouse's extra buttons (8, 9) pressed over the page; true when taken.
    std::function<bool(unsigned button)> onMouseButton;
    // The wheel turned over the page with Control held: +1 towards the user's
    // eye (zoom in), -1 away.
    std::function<void(int direction)> onControlWheel;
    // Alt+Left (false) or Alt+Right (true) that the page did not prevent. The
    // engine takes these keys for itself, so the page's view of them is read
    // after it has had the event.
    std::function<void(bool forward)> onHistoryKey;
    // A download began (see download.h); the handler keeps it to follow it.
    std::function<void(std::shared_ptr<Download> download)> onDownload;
    // A permission the page asks for that permissionAnswers leave open; without
    // it the engine answers by itself (it denies).
    std::function<void(permissionRequest request)> onPermissionRequest;
};

class WebView {
public:
    struct engine;

    // Makes the web view inside `window`, the toolkit's top-level window (a
    // GtkWindow* here), which then holds it.
    static result<std::unique_ptr<WebView>> create(void* window, options opts);
    // Takes the view out of its window when the window still has it.
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // False once the view is gone with its window; every call below is then ignored.
    bool alive() const;

    // Runs in every frame of every document of the page's origin shown from now
    // on, before the page's own scripts.
    void addDocumentStartScript(const std::string& script);
    // Gives the keyboard focus to the page.
    void focus();
    void navigate(const std::string& address);
    // Shows a document made of this text (an opaque origin, not the page's).
    void showHtml(const std::string& html);
    // ran, when given, is called on the UI thread once the page has run the
    // script, or once it cannot (an error, a view that went away); at once when
    // the view is already gone.
    void executeScript(const std::string& script, std::function<void()> ran = {});

    // The window around the page (see webkitgtk_window.cpp).
    double zoom() const;  // 1 is 100 %
    void setZoom(double level);
    void reload(bool bypassCache);
    void goBack();
    void goForward();
    // The top-level document's address; empty before the first.
    std::string address() const;
    // Searches the page for the text (case-insensitive, wrapping around), selects
    // the first match and counts them; an empty text ends the search.
    void find(const std::string& text);
    void findNext();
    void findPrevious();
    void endFind();
    // The desktop's print dialog for the page, over the window.
    void print();
    // The developer tools' inspector; false when developer tools are off.
    bool showInspector();

private:
    void* nativeView() const;  // the WebKitWebView*, null once it is gone
    const options& settings() const;
    void connectWindowSignals();
    void connectDownloads();  // webkitgtk_downloads.cpp
    explicit WebView(std::unique_ptr<engine> e);
    std::unique_ptr<engine> engine_;
};

}  // namespace vantrel::webview
