#pragma once
// The web view component: the one embedded web view in the main window, on the
// UI thread. WebViewHost holds the caller's options and the readiness flag and
// forwards to one web engine behind the small `engine` interface (WebKitGTK here).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/failure.h"

namespace vantrel::webview {

enum class permissionKind { camera, microphone, geolocation, notifications, other };
enum class permissionState { defaultAnswer, allow, deny };

// Given before attach.
struct options {
    std::filesystem::path userDataFolder;
    std::vector<std::string> browserArguments;  // engines without command-line switches ignore them
    std::map<permissionKind, permissionState> permissionAnswers;
    std::function<void(const failure&)> onError;
    // The text a top-level document posted and that document's address, read by
    // the component itself (never taken from the page).
    std::function<void(const std::string& text, const std::string& source)> onWebMessage;
    std::function<void()> onProcessFailed;
    // A new top-level document took the view's place (before its scripts run).
    std::function<void()> onDocumentCommitted;
};

// The engine's live settings; each setter applies at once.
class settings {
public:
    virtual ~settings() = default;
    virtual void setDevToolsEnabled(bool on) = 0;
    virtual void setStatusBarEnabled(bool on) = 0;
    virtual void setDefaultContextMenusEnabled(bool on) = 0;
};

// One web engine. `window` is the toolkit's top-level window (a GtkWindow* here).
class engine {
public:
    virtual ~engine() = default;
    virtual result<void> attach(void* window, const options& opts) = 0;
    virtual void resize() = 0;
    virtual void setDefaultBackgroundColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) = 0;
    virtual settings* getSettings() = 0;
    virtual void addScriptToExecuteOnDocumentCreated(const std::string& script) = 0;
    virtual void moveFocus() = 0;
    virtual void navigate(const std::string& address) = 0;
    virtual void navigateToString(const std::string& html) = 0;
    // ran, when given, is called on the UI thread once the page has run the
    // script, or once it cannot (an error, a view that went away).
    virtual void executeScript(const std::string& script, std::function<void()> ran) = 0;
    virtual void notifyParentWindowPositionChanged() = 0;
    // False once the view is gone with its window; nothing may reach it then.
    virtual bool alive() const = 0;
};

// The engine this build uses.
std::unique_ptr<engine> newEngine();

class WebViewHost {
public:
    explicit WebViewHost(options opts, std::unique_ptr<engine> e = newEngine());
    // The engine keeps a reference to the options: the host stays where it is made.
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // Makes the web view inside the window. On failure the error goes to onError
    // and the result is false.
    bool attach(void* window);
    // True from a successful attach until the view is destroyed with its window.
    bool ready() const { return ready_ && engine_->alive(); }

    void resize();
    void setDefaultBackgroundColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
    settings* getSettings();  // none before attach
    void addScriptToExecuteOnDocumentCreated(const std::string& script);
    void moveFocus();
    void navigate(const std::string& address);
    void navigateToString(const std::string& html);
    // ran (optional): see engine::executeScript; called at once when the view is not ready.
    void executeScript(const std::string& script, std::function<void()> ran = {});
    void notifyParentWindowPositionChanged();

private:
    options options_;
    std::unique_ptr<engine> engine_;
    bool ready_ = false;
};

}  // namespace vantrel::webview
