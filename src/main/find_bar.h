#pragma once
// The find bar: a search entry, the match count ("2 of 5", "No match"), previous,
// next and close. Shown only while the user searches the page.
#include <functional>
#include <memory>
#include <string>

namespace vantrel {

struct findBarHooks {
    std::function<void(const std::string& text)> search;  // a new text; empty ends the search
    std::function<void()> next;
    std::function<void()> previous;
    std::function<void()> closed;  // the bar was closed: the page takes the keys again
};

class FindBar {
public:
    // Packs the bar, hidden, at the start of box (a GtkBox*).
    FindBar(void* box, findBarHooks hooks);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    // Shows the bar with the keyboard in its entry, its text selected.
    void open();
    void close();
    bool shown() const;
    // The keyboard is in the bar.
    bool focused() const;

    // Next or previous match of the entry's text; opens the bar when there is none.
    void step(bool forward);
    // The view counted the matches of the last search.
    void matches(unsigned count);

    struct parts;

private:
    std::unique_ptr<parts> parts_;
};

}  // namespace vantrel
