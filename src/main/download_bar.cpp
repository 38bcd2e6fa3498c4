/*
 * Shows each download as a row in a bar at the window's end and manages its files on disk. add()
 * makes the row and connects the download's events to it: destination() picks a free name and
 * hands out a partial path, progress() redraws at a limited rate, and finished() or failed() ends
 * the row. The data goes to the partial file, which takes its real name only when whole. Rows are
 * reached through plain pointers from buttons, timers and events, so their removal is deferred. On
 * closing, cancelAll() runs the main loop until the downloads have stopped or time is up.
 */
#include "main/download_bar.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <stdio.h>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "main/download_names.h"
#include "main/window.h"

namespace vantrel {
namespace {

// Rows the bar keeps; a new download pushes out the oldest that has ended, and
// is refused while every row is still running.
constexpr std::size_t maxRows = 5;
// The bar's progress is redrawn at most this often (µs): the engine reports
// every piece of data it receives.
constexpr gint64 progressInterval = 100'000;
// How long closing waits for the engine to stop the running downloads (µs).
constexpr gint64 closeWait = 1'500'000;

// A failed status label carries both the status and the failed class. The two rules weigh the
// same, so the failed one must stay after the other for its colour to win.
constexpr const char* css = R"CSS(
.vantrel-download-bar { background: #1c1c1c; color: #f2f2f2; padding: 3px 8px; border-top: 1px solid #2b2b2b; }
.vantrel-download-bar label { color: #f2f2f2; }
.vantrel-download-bar label.vantrel-download-status { color: #a8a8a8; }
.vantrel-download-bar label.vantrel-download-failed { color: #ff8a80; }
.vantrel-download-bar button, .vantrel-download-bar image { color: #c8c8c8; }
.vantrel-download-bar progressbar trough { min-height: 4px; background: #333333; border: none; }
.vantrel-download-bar progressbar progress { min-height: 4px; background: #8EC641; border: none; }
)CSS";

// The style is added once per process, however many bars are created.
void applyLook() {
    static bool done = false;
    if (done) return;
    done = true;
    addScreenStyle(css);
}

// Looks at the entry itself and does not follow a link, so a symbolic link whose target is missing
// still counts as a taken name.
bool present(const std::filesystem::path& file) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(file, ignored));
}

// Renames without replacing an existing file; false with errno when it cannot.
bool renameNew(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two mean that the file system or the kernel does not know the flag. Any other error,
    // EEXIST among them, is the real answer and goes back with errno untouched.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename.
    if (present(to)) {
        // The same code as the system call gives, so finished() moves on to its next name
        // whichever way the rename was tried.
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// The partial file and whatever the engine keeps beside it while it writes
// ("<partial>.<something>").
void removePartial(const std::filesystem::path& partial) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    // The dot keeps other files out: beside a partial file "a", "a.x" is removed and "ab" stays.
    const std::string prefix = partial.filename().string() + ".";
    for (std::filesystem::directory_iterator it(partial.parent_path(), ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        // A removal that fails does not end the walk: increment() sets the error code anew before
        // the loop tests it.
        if (it->path().filename().string().starts_with(prefix)) std::filesystem::remove(it->path(), ignored);
    }
}

// The user's download folder can be unset, in which case the home folder is used.
std::filesystem::path downloadFolder() {
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder) return folder;
    return g_get_home_dir();
}

// Empty when the path cannot be written as a URI, for instance because it is not absolute.
std::string fileUri(const std::filesystem::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

// The default application for the address; the error's text when there is none.
std::string launchDefault(const std::string& uri) {
    GdkAppLaunchContext* context = nullptr;
    if (GdkDisplay* display = gdk_display_get_default()) context = gdk_display_get_app_launch_context(display);
    GError* error = nullptr;
    g_app_info_launch_default_for_uri(uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &error);
    if (context) g_object_unref(context);
    std::string why;
    if (error) {
        // Callers read an empty result as success, so an error without a message still needs some
        // text.
        why = error->message ? error->message : "no application";
        g_error_free(error);
    }
    return why;
}

// A row starts as running and leaves that state through ended(). The other three are final: such a
// row can be dismissed, or pushed out by a new download.
enum class rowState { running, done, failed, cancelled };

// Buttons, the timer and the download's events hold this row's address. It therefore lives in a
// unique_ptr, cannot be copied, and stays where it is when the vector of rows moves its elements.
struct row {
    DownloadBar::parts* owner = nullptr;
    std::shared_ptr<webview::Download> download;
    rowState state = rowState::running;
    std::string name;  // as the user reads it: the saved file's name once known
    // Empty until destination() has chosen a name; code that removes or compares partial files
    // tests for that first.
    std::filesystem::path partial;
    std::filesystem::path file;  // the whole file, once done
    // A total of 0 means that the size is not known.
    std::uint64_t received = 0, total = 0;
    // Monotonic time of the last redraw, in µs. It starts at 0, so the first report is drawn at
    // once.
    gint64 shownAt = 0;
    guint refresh = 0;  // shows progress held back by the interval
    GtkWidget* box = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* progress = nullptr;
    GtkWidget* cancel = nullptr;
    GtkWidget* open = nullptr;
    GtkWidget* folder = nullptr;
    GtkWidget* dismiss = nullptr;

    row() = default;
    row(const row&) = delete;
    row& operator=(const row&) = delete;
    // A pending timer would otherwise fire with the address of a deleted row.
    ~row() {
        if (refresh) g_source_remove(refresh);
    }
};

}  // namespace

struct DownloadBar::parts {
    GtkWidget* bar = nullptr;  // held: it may outlive its window
    // The window destroyed the bar, and the rows' widgets with it: downloads
    // that still end (closing cancels them) change no widget.
    bool barGone = false;
    // A weak pointer that GLib sets to null when the window is destroyed; notify() tests it.
    GtkWidget* window = nullptr;
    std::vector<std::unique_ptr<row>> rows;
    unsigned notifications = 0;

    bool running(const row& r) const { return r.state == rowState::running; }

    // A name taken by a file, by a partial file, or by another running download.
    bool taken(const std::filesystem::path& folder, const std::string& name) const {
        const auto file = folder / name;
        if (present(file) || present(folder / partialName(name))) return true;
        // Between the choice of a name and the first write, the partial file may not exist yet.
        // The running rows are asked too, so two downloads started together do not get the same
        // path. The row that is asking still has an empty partial and does not block itself.
        return std::ranges::any_of(rows, [&](const auto& r) {
            return r->state == rowState::running && !r->partial.empty() && r->partial == folder / partialName(name);
        });
    }

    // The buttons take no keyboard focus, so a click on one leaves the focus where it was.
    static GtkWidget* button(const char* text, GCallback handler, row* r) {
        GtkWidget* b = gtk_button_new_with_label(text);
        gtk_widget_set_can_focus(b, FALSE);
        g_signal_connect(b, "clicked", handler, r);
        return b;
    }

    // Builds the row's widgets, adds the row to the end of the list and shows the bar. Each
    // handler gets the row's address before the unique_ptr is moved into the vector, which is fine
    // because the move does not move the row itself.
    row* makeRow(std::shared_ptr<webview::Download> download) {
        auto r = std::make_unique<row>();
        r->owner = this;
        r->download = std::move(download);
        r->name = "download";
        r->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        r->label = gtk_label_new(r->name.c_str());
        gtk_label_set_ellipsize(GTK_LABEL(r->label), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_max_width_chars(GTK_LABEL(r->label), 48);
        gtk_label_set_xalign(GTK_LABEL(r->label), 0);
        r->status = gtk_label_new("Starting\u2026");
        gtk_label_set_ellipsize(GTK_LABEL(r->status), PANGO_ELLIPSIZE_END);
        gtk_label_set_xalign(GTK_LABEL(r->status), 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(r->status), "vantrel-download-status");
        r->progress = gtk_progress_bar_new();
        gtk_widget_set_size_request(r->progress, 160, -1);
        gtk_widget_set_valign(r->progress, GTK_ALIGN_CENTER);
        r->cancel = button("Cancel", G_CALLBACK(onCancel), r.get());
        r->open = button("Open", G_CALLBACK(onOpen), r.get());
        r->folder = button("Show in folder", G_CALLBACK(onFolder), r.get());
        r->dismiss = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_BUTTON);
        gtk_button_set_relief(GTK_BUTTON(r->dismiss), GTK_RELIEF_NONE);
        gtk_widget_set_can_focus(r->dismiss, FALSE);
        gtk_widget_set_tooltip_text(r->dismiss, "Remove from the list");
        g_signal_connect(r->dismiss, "clicked", G_CALLBACK(onDismiss), r.get());
        GtkWidget* icon = gtk_image_new_from_icon_name("folder-download-symbolic", GTK_ICON_SIZE_BUTTON);
        gtk_box_pack_start(GTK_BOX(r->box), icon, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(r->box), r->label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(r->box), r->progress, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(r->box), r->status, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(r->box), r->dismiss, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(r->box), r->folder, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(r->box), r->open, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(r->box), r->cancel, FALSE, FALSE, 0);
        gtk_widget_show_all(r->box);
        // These belong to a row that has ended. They are hidden after show_all, which would show
        // them again, and ended() brings back those that fit the result.
        gtk_widget_hide(r->open);
        gtk_widget_hide(r->folder);
        gtk_widget_hide(r->dismiss);
        gtk_box_pack_start(GTK_BOX(bar), r->box, FALSE, FALSE, 0);
        rows.push_back(std::move(r));
        gtk_widget_show(bar);
        return rows.back().get();
    }

    // Takes the row out of the list and the bar at once, but deletes it later. Once the window has
    // destroyed the bar it does nothing, and the row stays until the bar object goes.
    void remove(row* r) {
        if (barGone) return;
        auto found = std::ranges::find_if(rows, [r](const auto& p) { return p.get() == r; });
        if (found == rows.end()) return;
        auto held = std::move(*found);  // the download may be in one of its own events
        rows.erase(found);
        gtk_widget_destroy(held->box);
        if (rows.empty()) gtk_widget_hide(bar);
        // The call may come from the row's own button, whose handler is still running. Deleting
        // from an idle callback waits until control is back in the main loop.
        g_idle_add(
            [](gpointer data) -> gboolean {
                delete static_cast<row*>(data);
                return G_SOURCE_REMOVE;
            },
            held.release());
    }

    // Room for one more row: the oldest that has ended goes.
    bool makeRoom() {
        if (rows.size() < maxRows) return true;
        // Rows are kept in the order they were added, so the first that is not running is the
        // oldest that has ended. With done, running, failed, running, running, the first goes and
        // the third stays.
        auto ended = std::ranges::find_if(rows, [this](const auto& r) { return !running(*r); });
        if (ended == rows.end()) return false;
        remove(ended->get());
        return true;
    }

    void setStatus(row& r, const std::string& text, bool failure = false) {
        if (barGone) return;
        gtk_label_set_text(GTK_LABEL(r.status), text.c_str());
        // The label may be cut short with an ellipsis; the tooltip holds the whole text.
        gtk_widget_set_tooltip_text(r.status, text.c_str());
        auto* style = gtk_widget_get_style_context(r.status);
        // The class is also taken away, so a normal status after a failure loses the failure's
        // colour.
        if (failure)
            gtk_style_context_add_class(style, "vantrel-download-failed");
        else
            gtk_style_context_remove_class(style, "vantrel-download-failed");
    }

    void setName(row& r, const std::string& name) {
        if (barGone) return;
        r.name = name;
        gtk_label_set_text(GTK_LABEL(r.label), name.c_str());
        gtk_widget_set_tooltip_text(r.label, name.c_str());
    }

    void ended(row& r, rowState state) {
        // Set even when the widgets are gone: cancelAll() waits for this state to change, and
        // would otherwise wait its full time after the window has closed.
        r.state = state;
        if (barGone) return;
        gtk_widget_hide(r.cancel);
        gtk_widget_show(r.dismiss);
        if (state == rowState::done) {
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(r.progress), 1.0);
            gtk_widget_show(r.open);
            gtk_widget_show(r.folder);
        } else {
            gtk_widget_hide(r.progress);
        }
    }

    // Answers the download's question where to write. The suggested name is cleaned first, then
    // numbered until taken() finds it free. If every name is taken, the row is marked as failed
    // and the empty path is returned.
    std::filesystem::path destination(row& r, const std::string& suggested) {
        const auto folder = downloadFolder();
        const std::string clean = cleanDownloadName(suggested);
        const auto name = freeDownloadName(clean, [&](const std::string& n) { return taken(folder, n); });
        if (!name) {
            log::line("download refused: every name for " + clean + " is taken in " + folder.string());
            failed(r, "Every name for this file is taken in the download folder", false);
            return {};
        }
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        setName(r, *name);
        // Set only after the name was chosen. From here on taken() keeps this path from the other
        // downloads, and failed() and cancelAll() know what to remove.
        r.partial = folder / partialName(*name);
        log::line("downloading " + *name + " into " + folder.string());
        return r.partial;
    }

    // Keeps the newest numbers and limits the redraws. With reports at 0, 40 and 90 ms and then
    // silence, the first is drawn at once, the second starts a 100 ms timer, the third only stores
    // its numbers, and the timer draws them at about 140 ms.
    void progress(row& r, std::uint64_t received, std::uint64_t total) {
        r.received = received;
        r.total = total;
        if (g_get_monotonic_time() - r.shownAt >= progressInterval) {
            showProgress(r);
        } else if (!r.refresh) {
            // The last piece before a pause is shown too.
            r.refresh = g_timeout_add(
                progressInterval / 1000,
                [](gpointer data) -> gboolean {
                    auto* later = static_cast<row*>(data);
                    // Cleared first because the source ends with this call: the row's destructor
                    // must not remove it again, and the next report must be able to start a new
                    // one.
                    later->refresh = 0;
                    // The download may have ended while the timer ran, and its final status must
                    // not be overwritten by progress.
                    if (later->state == rowState::running) later->owner->showProgress(*later);
                    return G_SOURCE_REMOVE;
                },
                &r);
        }
    }

    void showProgress(row& r) {
        if (barGone) return;
        r.shownAt = g_get_monotonic_time();
        setStatus(r, progressText(r.received, r.total));
        // With a known total the bar shows the share received, held at 1.0 should more arrive than
        // was announced. Without one it only pulses to show that data is coming.
        if (r.total > 0)
            gtk_progress_bar_set_fraction(
                GTK_PROGRESS_BAR(r.progress),
                std::min(1.0, static_cast<double>(r.received) / static_cast<double>(r.total)));
        else
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(r.progress));
    }

    // The partial file is whole: it takes its name, or the next free one when a
    // file of that name appeared meanwhile.
    void finished(row& r) {
        const auto folder = r.partial.parent_path();
        std::filesystem::path file;
        int error = 0;
        // destination() found the name free, but that was before the data arrived. Each EEXIST
        // leads to the next number, up to and including maxDownloadNumber; any other error would
        // hit every name alike and ends the search.
        for (unsigned n = 0; n <= maxDownloadNumber; ++n) {
            const auto candidate = folder / numberedName(r.name, n);
            if (renameNew(r.partial, candidate)) {
                file = candidate;
                break;
            }
            // Saved at once, since later calls may change errno before the message is made.
            error = errno;
            if (error != EEXIST) break;
        }
        if (file.empty()) {
            const std::string why = std::strerror(error);
            log::line("download failed: " + r.name + ": it could not take its name: " + why);
            removePartial(r.partial);
            failed(r, "Couldn\u2019t save the file: " + why, false);
            return;
        }
        r.file = file;
        setName(r, file.filename().string());
        std::error_code ignored;
        // The size comes from the file on disk; the count of received bytes stands in when it
        // cannot be read.
        const auto size = std::filesystem::file_size(file, ignored);
        setStatus(r, "Done \u00b7 " + sizeText(ignored ? r.received : size));
        ended(r, rowState::done);
        log::line("download finished: " + file.string());
        notify(r);
    }

    // Ends a row that did not finish, whether by an error, a cancel, or a refusal from
    // destination() or finished().
    void failed(row& r, const std::string& why, bool cancelled) {
        if (!r.partial.empty()) removePartial(r.partial);
        // Only the first end counts. After destination() has refused a download, a later failure
        // event still clears the partial file but leaves the reason on the row.
        if (r.state != rowState::running) return;
        if (cancelled) {
            log::line("download cancelled: " + r.name);
            setStatus(r, "Cancelled");
            ended(r, rowState::cancelled);
        } else {
            log::line("download failed: " + r.name + ": " + why);
            // Tells how far a broken download came. With 400 of 1000 bytes the progress is added
            // to the message; with an unknown total, or all bytes received, it is left out.
            const bool cut = r.total > 0 && r.received < r.total;
            setStatus(r, "Failed: " + why + (cut ? " (" + progressText(r.received, r.total) + ")" : ""), true);
            ended(r, rowState::failed);
        }
    }

    // One desktop notification for a download that finished while the user was
    // elsewhere.
    void notify(const row& r) {
        if (!window || gtk_window_is_active(GTK_WINDOW(window))) return;
        GApplication* application = g_application_get_default();
        if (!application) {
            // Sending a notification needs a registered GApplication. NON_UNIQUE lets each process
            // register for itself instead of handing over to one already running.
            application = g_application_new("app.vantrel.Vantrel", G_APPLICATION_NON_UNIQUE);
            GError* error = nullptr;
            if (!g_application_register(application, nullptr, &error)) {
                log::line(std::string("the desktop notification was not sent: ") +
                          (error && error->message ? error->message : "no session"));
                if (error) g_error_free(error);
                g_object_unref(application);
                return;
            }
            // Held for the rest of the process, as the default application.
        }
        GNotification* notification = g_notification_new("Download finished");
        g_notification_set_body(notification, r.name.c_str());
        GIcon* icon = g_themed_icon_new("folder-download-symbolic");
        g_notification_set_icon(notification, icon);
        g_object_unref(icon);
        // A notification with an id already in use replaces the earlier one, so the counter gives
        // each download its own.
        const std::string id = "download-" + std::to_string(++notifications);
        g_application_send_notification(application, id.c_str(), notification);
        g_object_unref(notification);
        log::line("download finished while the window was not focused: a desktop notification was sent");
    }

    static void onCancel(GtkButton*, gpointer data) {
        auto* r = static_cast<row*>(data);
        // This only asks. The row changes when the download reports its end through failed().
        if (r->state == rowState::running) r->download->cancel();
    }

    static void onOpen(GtkButton*, gpointer data) {
        auto* r = static_cast<row*>(data);
        if (r->file.empty()) return;
        // The user may have moved or deleted the file since. Testing first gives a plain message
        // instead of the launcher's error.
        if (!present(r->file)) {
            r->owner->setStatus(*r, "The file is no longer there", true);
            return;
        }
        log::line("opening " + r->file.string() + " in its default application");
        if (const auto why = launchDefault(fileUri(r->file)); !why.empty()) {
            log::line("the download could not be opened: " + why);
            r->owner->setStatus(*r, "Couldn\u2019t open it: " + why, true);
        }
    }

    // Travels with the D-Bus call, whose reply can come up to five seconds later, when the row may
    // have been dismissed. The folder's address is therefore a copy, and the weak pointer is there
    // to be tested before the row is used.
    struct showRequest {
        std::string folderUri;
        std::weak_ptr<webview::Download> download;  // the row's, while it is in the bar
        row* r;
    };

    // The file manager shows the file selected; without one on the bus, the
    // folder opens in the default handler.
    static void onFolder(GtkButton*, gpointer data) {
        auto* r = static_cast<row*>(data);
        if (r->file.empty()) return;
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            showFolder(r, fileUri(r->file.parent_path()));
            return;
        }
        const std::string uri = fileUri(r->file);
        // The "^as" format reads the array up to its null entry and copies the strings, so neither
        // the array nor uri has to outlive this function.
        const char* items[] = {uri.c_str(), nullptr};
        g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onShown,
                               new showRequest{fileUri(r->file.parent_path()), r->download, r});
        // Drops this function's own reference; the pending call keeps the connection until
        // onShown() has run.
        g_object_unref(bus);
    }

    static void onShown(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the request that onFolder() allocated, so it is freed on each way out.
        std::unique_ptr<showRequest> request(static_cast<showRequest*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_unref(reply);
            return;
        }
        g_clear_error(&error);
        // The row is used only while its download is still the bar's.
        showFolder(request->download.expired() ? nullptr : request->r, request->folderUri);
    }

    // The row may be null, when it has gone in the meantime; a failure is then only logged.
    static void showFolder(row* r, const std::string& folderUri) {
        const auto why = launchDefault(folderUri);
        if (why.empty()) return;
        log::line("the download's folder could not be shown: " + why);
        if (r) r->owner->setStatus(*r, "Couldn\u2019t show the folder: " + why, true);
    }

    static void onDismiss(GtkButton*, gpointer data) {
        auto* r = static_cast<row*>(data);
        if (r->state != rowState::running) r->owner->remove(r);
    }
};

DownloadBar::DownloadBar(void* box, void* window) : parts_(std::make_unique<parts>()) {
    applyLook();
    auto* p = parts_.get();
    p->window = GTK_WIDGET(window);
    // Must be matched in the destructor: GLib writes to this address when the window goes, and the
    // address lies within parts.
    g_object_add_weak_pointer(G_OBJECT(p->window), reinterpret_cast<gpointer*>(&p->window));
    p->bar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    // The extra reference keeps the bar's memory valid after the window has destroyed it, so the
    // destructor can still work on it.
    g_object_ref_sink(p->bar);
    gtk_style_context_add_class(gtk_widget_get_style_context(p->bar), "vantrel-download-bar");
    // A show_all on the window leaves the bar hidden; makeRow() shows it with the first row.
    gtk_widget_set_no_show_all(p->bar, TRUE);
    g_signal_connect(p->bar, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<parts*>(data)->barGone = true; }), p);
    gtk_box_pack_end(GTK_BOX(box), p->bar, FALSE, FALSE, 0);
}

// The order matters. The downloads are given empty handlers first, since they may live on and
// would call into deleted rows. The weak pointer and the "destroy" handler, which both point into
// parts, go next, then the widgets. The rows are deleted last, with parts_.
DownloadBar::~DownloadBar() {
    auto* p = parts_.get();
    for (auto& r : p->rows) r->download->listen({});
    if (p->window) g_object_remove_weak_pointer(G_OBJECT(p->window), reinterpret_cast<gpointer*>(&p->window));
    g_signal_handlers_disconnect_by_data(p->bar, p);
    gtk_widget_destroy(p->bar);
    g_object_unref(p->bar);
}

void DownloadBar::add(std::shared_ptr<webview::Download> download) {
    auto* p = parts_.get();
    if (p->barGone) {  // the window has closed
        download->cancel();
        return;
    }
    if (!p->makeRoom()) {
        log::line("download refused: " + std::to_string(maxRows) + " downloads are under way");
        download->cancel();
        return;
    }
    // The row must exist before listen() connects the events, as each of them works on it.
    row* r = p->makeRow(download);
    // The row outlives every event: it is deleted only after its download lets go.
    webview::downloadEvents events;
    events.destination = [p, r](const std::string& suggested) { return p->destination(*r, suggested); };
    events.progress = [p, r](std::uint64_t received, std::uint64_t total) { p->progress(*r, received, total); };
    events.finished = [p, r] { p->finished(*r); };
    events.failed = [p, r](const std::string& why, bool cancelled) { p->failed(*r, why, cancelled); };
    download->listen(std::move(events));
}

// Asks each running download to stop, waits for the answers, and then removes the partial files of
// those that gave none.
void DownloadBar::cancelAll() {
    auto* p = parts_.get();
    std::vector<std::filesystem::path> partials;
    for (auto& r : p->rows) {
        if (r->state != rowState::running) continue;
        // The paths are copied because the loop below handles user input as well, and a row can be
        // dismissed while it runs.
        if (!r->partial.empty()) partials.push_back(r->partial);
        r->download->cancel();
    }
    // Nothing to wait for. A download that has no path yet but is still running does not return
    // here: its end is awaited like the others.
    if (partials.empty() && std::ranges::none_of(p->rows, [p](const auto& r) { return p->running(*r); })) return;
    log::line("closing: " + std::to_string(partials.size()) + " download(s) under way cancelled");
    // The engine stops them in its own process; its answer is waited for a while
    // so that it writes nothing after the files are gone.
    const gint64 until = g_get_monotonic_time() + closeWait;
    while (std::ranges::any_of(p->rows, [p](const auto& r) { return p->running(*r); }) &&
           g_get_monotonic_time() < until) {
        // The events that end the rows arrive through this main loop, so sleeping alone would
        // never see them. The 10 ms pause comes only when nothing was pending, to spare the
        // processor.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10'000);
    }
    // For a row that did answer, this finds nothing more: failed() has removed the partial file,
    // or finished() has renamed it.
    for (const auto& partial : partials) removePartial(partial);
}

}  // namespace vantrel
