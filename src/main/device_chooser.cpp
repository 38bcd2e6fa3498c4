/*
 * Builds a modal GTK dialog, keeps its list in step with the devices passed to update(), and hands
 * one answer back through a callback. The dialog's response and a row's activation both end in
 * finish(), which lets only the first of them through. A list row is tied to its device by
 * position alone, so the list, ids and rows must change together and keep one order. The signal
 * handlers hold a plain pointer to the shared state, so the destructor disconnects them before
 * that state is freed.
 */
#include "main/device_chooser.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace vantrel {

struct DeviceChooser::impl {
    GtkWidget* dialog = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* empty = nullptr;
    GtkWidget* pair = nullptr;
    answerFunction answer;
    // ids[i], rows[i] and the list row at index i stand for the same device. Inserting, removing
    // or sorting in one without the others would make Pair answer with the wrong device.
    std::vector<std::string> ids;                         // of the rows, in order
    std::vector<std::pair<GtkWidget*, GtkWidget*>> rows;  // their name and strength labels
    bool answered = false;

    // None when no row is selected, or when the row has no id at its index. update() adds the list
    // row before its id, so for a moment the list can be one longer than ids.
    std::optional<std::string> selected() const {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
        if (!row) return std::nullopt;
        const int i = gtk_list_box_row_get_index(row);
        if (i < 0 || static_cast<std::size_t>(i) >= ids.size()) return std::nullopt;
        return ids[static_cast<std::size_t>(i)];
    }

    // The flag is set before anything else, so a second signal that arrives while the dialog hides
    // or the callback runs is dropped. The callback is moved into a local variable because it may
    // delete this object, and a function must not be destroyed while it is running.
    void finish(std::optional<std::string> id) {
        if (answered) return;
        answered = true;
        gtk_widget_hide(dialog);
        // The answer may destroy the chooser: nothing of it is used after.
        auto call = std::move(answer);
        if (call) call(std::move(id));
    }

    static void onResponse(GtkDialog*, int response, gpointer self) {
        auto* d = static_cast<impl*>(self);
        // Any response but Pair, such as the close button's, answers none. Pair without a selected
        // row does as well, through selected().
        d->finish(response == GTK_RESPONSE_ACCEPT ? d->selected() : std::nullopt);
    }
    static void onSelected(GtkListBox*, GtkListBoxRow* row, gpointer self) {
        // The row is null when the selection is cleared, which turns Pair off again.
        gtk_widget_set_sensitive(static_cast<impl*>(self)->pair, row != nullptr);
    }
    // Enter or a double click on a row pairs with that row's device.
    static void onActivated(GtkListBox*, GtkListBoxRow* row, gpointer self) {
        auto* d = static_cast<impl*>(self);
        const int i = gtk_list_box_row_get_index(row);
        // The id is copied into the argument, so it outlives ids if the callback destroys the
        // chooser.
        if (i >= 0 && static_cast<std::size_t>(i) < d->ids.size()) d->finish(d->ids[static_cast<std::size_t>(i)]);
    }
};

DeviceChooser::DeviceChooser(void* parent, const std::string& origin, answerFunction answer) : d(new impl) {
    d->answer = std::move(answer);
    d->dialog =
        gtk_dialog_new_with_buttons("Pair a Bluetooth device", GTK_WINDOW(parent),
                                    static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                    "Cancel", GTK_RESPONSE_CANCEL, "Pair", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_default_size(GTK_WINDOW(d->dialog), 380, 320);
    d->pair = gtk_dialog_get_widget_for_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_ACCEPT);
    // Nothing is selected yet. onSelected() and the end of update() turn the button on and off
    // from here.
    gtk_widget_set_sensitive(d->pair, FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_ACCEPT);

    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d->dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    GtkWidget* asking = gtk_label_new((origin + " wants to pair with a Bluetooth device").c_str());
    gtk_label_set_line_wrap(GTK_LABEL(asking), TRUE);
    gtk_label_set_xalign(GTK_LABEL(asking), 0);
    gtk_box_pack_start(GTK_BOX(box), asking, FALSE, FALSE, 0);
    d->empty = gtk_label_new("Looking for devices\u2026");
    gtk_label_set_xalign(GTK_LABEL(d->empty), 0);
    gtk_box_pack_start(GTK_BOX(box), d->empty, FALSE, FALSE, 0);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    d->list = gtk_list_box_new();
    // By default one click would activate a row and so answer at once. Off, a click only selects,
    // and the user can still change their mind.
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(d->list), FALSE);
    gtk_container_add(GTK_CONTAINER(scrolled), d->list);
    gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);

    g_signal_connect(d->dialog, "response", G_CALLBACK(impl::onResponse), d);
    g_signal_connect(d->list, "row-selected", G_CALLBACK(impl::onSelected), d);
    g_signal_connect(d->list, "row-activated", G_CALLBACK(impl::onActivated), d);
    // Closing the dialog answers as Cancel does, through "response". The keys
    // go to the list once it has a row: arrows choose, Enter pairs, Escape cancels.
    gtk_widget_show_all(d->dialog);
}

DeviceChooser::~DeviceChooser() {
    // Destroying the widgets can emit signals of its own. The handlers go first, so none runs on a
    // half-destroyed dialog or counts as an answer.
    g_signal_handlers_disconnect_by_data(d->dialog, d);
    g_signal_handlers_disconnect_by_data(d->list, d);
    gtk_widget_destroy(d->dialog);
    delete d;
}

void DeviceChooser::update(const std::vector<chooserDevice>& devices) {
    // Rows are kept and changed in place, so the keyboard's place and the
    // selection stay where the user put them while strengths change.
    for (std::size_t i = d->ids.size(); i-- > 0;) {
        // Going from the last row to the first keeps the lower indexes valid after each removal.
        // With rows A, B, C and only C still found, C stays at 2, B goes from 1, then A from 0,
        // and C ends at 0.
        const bool still = std::ranges::any_of(devices, [&](const auto& dev) { return dev.id == d->ids[i]; });
        if (still) continue;
        gtk_widget_destroy(GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(d->list), static_cast<int>(i))));
        d->ids.erase(d->ids.begin() + static_cast<std::ptrdiff_t>(i));
        d->rows.erase(d->rows.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (const auto& dev : devices) {
        const auto name = dev.name.empty() ? "Unknown device (" + dev.id + ")" : dev.name;
        const auto strength = dev.rssi ? std::to_string(dev.rssi) + " dBm" : std::string();
        // A device listed twice finds the row made for its first entry, so it gets one row and the
        // later name and strength stand.
        auto at = std::ranges::find(d->ids, dev.id);
        if (at == d->ids.end()) {
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            gtk_container_set_border_width(GTK_CONTAINER(row), 6);
            GtkWidget* nameLabel = gtk_label_new(nullptr);
            gtk_label_set_xalign(GTK_LABEL(nameLabel), 0);
            gtk_box_pack_start(GTK_BOX(row), nameLabel, TRUE, TRUE, 0);
            GtkWidget* strengthLabel = gtk_label_new(nullptr);
            gtk_box_pack_end(GTK_BOX(row), strengthLabel, FALSE, FALSE, 0);
            // The list wraps the box in a row of its own. Position -1 appends, matching the
            // push_back calls below.
            gtk_list_box_insert(GTK_LIST_BOX(d->list), row, -1);
            gtk_widget_show_all(row);
            // The first device found takes the keyboard: arrows move from it.
            if (d->ids.empty())
                gtk_widget_grab_focus(GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(d->list), 0)));
            d->ids.push_back(dev.id);
            d->rows.push_back({nameLabel, strengthLabel});
            // push_back may have moved the vector's storage, so the iterator is taken afresh.
            at = d->ids.end() - 1;
        }
        // New and kept rows meet here. A new row's labels were created empty and get their first
        // text now.
        const auto& labels = d->rows[static_cast<std::size_t>(at - d->ids.begin())];
        gtk_label_set_text(GTK_LABEL(labels.first), name.c_str());
        gtk_label_set_text(GTK_LABEL(labels.second), strength.c_str());
    }
    gtk_widget_set_visible(d->empty, devices.empty());
    // The device that was selected may have been removed above, so the button follows what is
    // selected now.
    gtk_widget_set_sensitive(d->pair, d->selected().has_value());
}

}  // namespace vantrel
