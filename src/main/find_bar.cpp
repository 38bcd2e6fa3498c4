/*
 * Drives a text search from a row of GTK widgets and leaves the searching itself to the hooks. A
 * changed entry text goes out through the search hook, and the number of matches comes back
 * through matches(), which updates the label. Steps move a position kept here and call the next or
 * previous hook, so the two must stay in pace. Keys, buttons and outside calls meet in the step()
 * and close() of parts, where the last searched text decides whether a step moves or searches
 * first.
 */
#include "main/find_bar.h"

#include <gtk/gtk.h>

#include <utility>

#include "main/shortcuts.h"

namespace vantrel {

struct FindBar::parts {
    findBarHooks hooks;
    GtkWidget* bar = nullptr;  // held: it may outlive its window
    GtkWidget* entry = nullptr;
    GtkWidget* count = nullptr;
    std::string searched;  // the text of the last search
    findPosition position;

    // The first argument tells "no search" from "no match", which a count of 0 alone cannot.
    void showCount() {
        const std::string text = matchText(!searched.empty(), position.current, position.count);
        gtk_label_set_text(GTK_LABEL(count), text.c_str());
    }

    std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }

    // The text and the cleared position are set before the hook runs, so a matches() call made
    // from inside it already counts for the new search.
    void search() {
        searched = text();
        position = {};
        if (hooks.search) hooks.search(searched);
        showCount();
    }

    void step(bool forward) {
        // Enter right after typing comes before the entry's own delayed search.
        if (text() != searched) {
            // With "ab" searched and "abc" typed, Enter searches "abc" and does not step as well.
            // The entry's delayed signal then finds both texts equal and does nothing.
            search();
            return;
        }
        if (searched.empty()) return;
        if (forward) {
            position.next();
            if (hooks.next) hooks.next();
        } else {
            position.previous();
            if (hooks.previous) hooks.previous();
        }
        showCount();
    }

    // A second close returns at once, so the hooks run once per showing. The entry keeps its text,
    // but searched is emptied: after reopening, Enter sees a difference and searches again.
    void close() {
        if (!gtk_widget_get_visible(bar)) return;
        gtk_widget_hide(bar);
        searched.clear();
        position = {};
        if (hooks.search) hooks.search("");
        if (hooks.closed) hooks.closed();
    }

    static void onChanged(GtkSearchEntry*, gpointer data) {
        auto* p = static_cast<parts*>(data);
        if (p->text() != p->searched) p->search();
    }

    // Before the entry's own bindings: Enter, Shift+Enter, F3, Ctrl+G and Escape
    // are the bar's.
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* p = static_cast<parts*>(data);
        const auto state = event->state & gtk_accelerator_get_default_mod_mask();
        const keyPress press{event->keyval, (state & GDK_CONTROL_MASK) != 0, (state & GDK_SHIFT_MASK) != 0,
                             (state & GDK_MOD1_MASK) != 0};
        const auto found = commandForKey(press, keyPlace::findBar);
        // FALSE lets the key go on to the entry, so ordinary typing still works; TRUE ends its
        // handling here.
        if (!found) return FALSE;
        switch (*found) {
            case command::findNext:
                p->step(true);
                return TRUE;
            case command::findPrevious:
                p->step(false);
                return TRUE;
            case command::closeFind:
                p->close();
                return TRUE;
            case command::find:
                gtk_editable_select_region(GTK_EDITABLE(p->entry), 0, -1);
                return TRUE;
            default:
                return FALSE;  // the window's keys
        }
    }

    static void onNext(GtkButton*, gpointer data) { static_cast<parts*>(data)->step(true); }
    static void onPrevious(GtkButton*, gpointer data) { static_cast<parts*>(data)->step(false); }
    static void onClose(GtkButton*, gpointer data) { static_cast<parts*>(data)->close(); }
};

namespace {

GtkWidget* iconButton(const char* icon, const char* tip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tip);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    // Without focus on the buttons, a click leaves the keyboard in the entry, the one widget onKey
    // listens to and focused() asks about.
    gtk_widget_set_can_focus(button, FALSE);
    return button;
}

}  // namespace

FindBar::FindBar(void* box, findBarHooks hooks) : parts_(std::make_unique<parts>()) {
    auto* p = parts_.get();
    p->hooks = std::move(hooks);
    p->bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // Turns the floating reference into one owned here; otherwise the box would hold the only one
    // and the destructor could touch a freed widget.
    g_object_ref_sink(p->bar);
    gtk_style_context_add_class(gtk_widget_get_style_context(p->bar), "vantrel-bar");
    p->entry = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(p->entry), 28);
    p->count = gtk_label_new("");
    gtk_label_set_width_chars(GTK_LABEL(p->count), 12);
    gtk_label_set_xalign(GTK_LABEL(p->count), 0);
    GtkWidget* previous = iconButton("go-up-symbolic", "Previous match (Shift+Enter)");
    GtkWidget* next = iconButton("go-down-symbolic", "Next match (Enter)");
    GtkWidget* close = iconButton("window-close-symbolic", "Close (Escape)");
    gtk_box_pack_start(GTK_BOX(p->bar), p->entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p->bar), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p->bar), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p->bar), p->count, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(p->bar), close, FALSE, FALSE, 0);
    // The order matters: show_all marks the children visible, then the bar alone is hidden. The
    // no-show-all flag comes last because it would make this show_all do nothing; it keeps a later
    // one on the window from revealing the bar.
    gtk_widget_show_all(p->bar);
    gtk_widget_hide(p->bar);
    gtk_widget_set_no_show_all(p->bar, TRUE);

    g_signal_connect(p->entry, "search-changed", G_CALLBACK(parts::onChanged), p);
    g_signal_connect(p->entry, "key-press-event", G_CALLBACK(parts::onKey), p);
    g_signal_connect(previous, "clicked", G_CALLBACK(parts::onPrevious), p);
    g_signal_connect(next, "clicked", G_CALLBACK(parts::onNext), p);
    g_signal_connect(close, "clicked", G_CALLBACK(parts::onClose), p);
    gtk_box_pack_start(GTK_BOX(box), p->bar, FALSE, FALSE, 0);
}

FindBar::~FindBar() {
    // Destroying the bar ends its children and their signals (a no-op when the
    // window already did).
    gtk_widget_destroy(parts_->bar);
    // Gives back the reference taken in the constructor, after the last use of the bar.
    g_object_unref(parts_->bar);
}

void FindBar::open() {
    gtk_widget_show(parts_->bar);
    gtk_widget_grab_focus(parts_->entry);
    gtk_editable_select_region(GTK_EDITABLE(parts_->entry), 0, -1);
}

void FindBar::close() { parts_->close(); }

bool FindBar::shown() const { return gtk_widget_get_visible(parts_->bar); }

bool FindBar::focused() const { return shown() && gtk_widget_has_focus(parts_->entry); }

// A hidden bar is only opened, even if its entry still holds text; the next step then searches it.
void FindBar::step(bool forward) {
    if (!shown() || parts_->text().empty()) {
        open();
        return;
    }
    parts_->step(forward);
}

void FindBar::matches(unsigned count) {
    // A count that arrives after the bar was closed or the text emptied is dropped, so the label
    // does not show matches of an ended search.
    if (parts_->searched.empty()) return;
    parts_->position.found(count);
    parts_->showCount();
}

}  // namespace vantrel
