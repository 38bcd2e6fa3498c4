#pragma once
// The small system services the shell needs, one implementation per system
// (GTK/GIO here): the UI-thread post, message boxes, opening a URL in the
// default handler, the single-instance check and the data folder.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/failure.h"

namespace vantrel::platform {

// Initialises the toolkit on the first thread; false when there is no display.
bool init();

// What other threads ask of the UI thread.
enum class uiEvent {
    deliver,  // deliver the queued page messages
    goHome,   // load the page or the offline page
    close,    // close the main window and end
};

// The one handler of uiEvents; runs on the UI thread. Set once, before any post.
void setDispatcher(std::function<void(uiEvent)> dispatcher);
// Thread-safe: queues the event for the dispatcher on the UI thread.
void post(uiEvent event);

// Calls `request` on the UI thread when the process gets SIGTERM or SIGINT, so
// that the application can end as a closed window does.
void onTerminationRequest(std::function<void()> request);

// Runs the UI thread's loop until quit is called (on the UI thread).
void run();
void quit();

// Message box flags and answers (the values a Windows backend passes on as they are).
inline constexpr unsigned mbOk = 0x0;
inline constexpr unsigned mbOkCancel = 0x1;
inline constexpr unsigned mbIconError = 0x10;
inline constexpr unsigned mbIconWarning = 0x30;
inline constexpr int idOk = 1;
inline constexpr int idCancel = 2;

// A modal message box owned by the window (a GtkWindow*, or null); returns the
// id of the button pressed (idCancel when the box is dismissed otherwise).
int messageBox(void* owner, const std::string& text, const std::string& caption, unsigned flags);

// Opens the URL with the desktop's default handler. The outcome is not examined.
void shellOpen(const std::string& target);

// $XDG_DATA_HOME/Vantrel (by default ~/.local/share/Vantrel).
std::filesystem::path dataFolder();
// Creates the folder and any missing parents; failures are ignored.
void createFolder(const std::filesystem::path& folder);

// One instance per user session: a lock file and a Unix socket in the user's
// runtime folder. The first instance keeps both for the life of the process and
// calls `present` on the UI thread whenever a later start asks for its window.
class singleInstance {
public:
    enum class outcome { first, second };

    // Takes the lock in `folder` (the user's runtime folder when empty). When
    // another process holds it, asks that process to present its window and
    // returns second. Any failure of the mechanism itself counts as first.
    static std::unique_ptr<singleInstance> acquire(const std::filesystem::path& folder,
                                                   const std::string& name, outcome& result);

    // Who handles "present"; until set, requests are ignored.
    void onPresent(std::function<void()> present);

    ~singleInstance();
    singleInstance(const singleInstance&) = delete;
    singleInstance& operator=(const singleInstance&) = delete;

    struct state;

private:
    explicit singleInstance(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

// The user's runtime folder ($XDG_RUNTIME_DIR, else GLib's fallback).
std::filesystem::path runtimeFolder();

// Steps that exist for a Windows backend: a check that the web engine's runtime
// is installed, and COM initialisation. Both succeed at once here.
result<void> checkWebRuntime();
void initComponentModel();

}  // namespace vantrel::platform
