#pragma once
// The main window: one top-level GTK window that holds the web view, remembers
// where the user left it ("window.json") and ends the main loop when it goes.
#include <filesystem>
#include <functional>
#include <memory>

namespace vantrel {

struct windowHooks {
    std::function<void()> activated;  // the window became the active one
    // The window was minimised, withdrawn or fully covered (false), or shown again (true).
    std::function<void(bool shown)> shown;
    std::function<void()> destroyed;  // after the placement is saved; ends the main loop
    std::function<double()> zoom;     // the page's zoom, kept with the placement
};

// Adds a style sheet for every widget of the screen (the app's own chrome).
void addScreenStyle(const char* css);

class MainWindow {
public:
    // Creates the window titled "Vantrel" (1280 by 800, at least 640 by 420),
    // puts it where "window.json" says when that is usable, and shows it.
    static std::unique_ptr<MainWindow> create(std::filesystem::path placementFile, windowHooks hooks);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void* handle() const;  // the GtkWindow*
    // The vertical GtkBox* that fills the window: the bars, then the web view.
    void* content() const;

    // A second start asked for the window: restore it if minimised, bring it to the front.
    void present();
    // Closes as the user's close does: saves the placement, destroys the window.
    void close();

    struct state;

private:
    explicit MainWindow(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

}  // namespace vantrel
