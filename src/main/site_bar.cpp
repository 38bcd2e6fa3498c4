/*
 * Builds a hidden row with a security icon, a host label and a back button once, then only changes
 * its contents and visibility. The button's handler gets the parts object as its data; that object
 * lives on the heap and keeps its address for the life of the SiteBar. Visibility is not stored
 * separately: shown() asks the widget itself.
 */
#include "main/site_bar.h"

#include <gtk/gtk.h>

#include <utility>

namespace vantrel {

struct SiteBar::parts {
    std::function<void()> back;
    GtkWidget* bar = nullptr;  // held: it may outlive its window
    GtkWidget* host = nullptr;
    GtkWidget* security = nullptr;

    static void onBack(GtkButton*, gpointer data) {
        auto* p = static_cast<parts*>(data);
        if (p->back) p->back();
    }
};

SiteBar::SiteBar(void* box, const std::string& site, std::function<void()> back) : parts_(std::make_unique<parts>()) {
    auto* p = parts_.get();
    p->back = std::move(back);
    p->bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    // Takes over the new widget's floating reference, so that packing it into the box adds a
    // second one instead of claiming this one.
    g_object_ref_sink(p->bar);
    gtk_style_context_add_class(gtk_widget_get_style_context(p->bar), "vantrel-bar");
    gtk_style_context_add_class(gtk_widget_get_style_context(p->bar), "vantrel-site-bar");
    p->security = gtk_image_new();
    p->host = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(p->host), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_selectable(GTK_LABEL(p->host), TRUE);
    // Has to follow the selectable call, which makes the label focusable again.
    gtk_widget_set_can_focus(p->host, FALSE);
    GtkWidget* button = gtk_button_new_with_label(("Back to " + site).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "vantrel-back");
    gtk_widget_set_can_focus(button, FALSE);
    gtk_box_pack_start(GTK_BOX(p->bar), p->security, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p->bar), p->host, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(p->bar), button, FALSE, FALSE, 0);
    g_signal_connect(button, "clicked", G_CALLBACK(parts::onBack), p);
    gtk_widget_show_all(p->bar);
    gtk_widget_hide(p->bar);
    // Set only after show_all, which would otherwise skip the bar and leave its children hidden;
    // from here on a show_all on the window does not reveal it.
    gtk_widget_set_no_show_all(p->bar, TRUE);
    gtk_box_pack_start(GTK_BOX(box), p->bar, FALSE, FALSE, 0);
}

SiteBar::~SiteBar() {
    // Destroying the bar also destroys its button, before the parts its handler points to are
    // freed. The held reference keeps the pointer valid until the unref.
    gtk_widget_destroy(parts_->bar);
    g_object_unref(parts_->bar);
}

void SiteBar::show(const std::string& host, bool secure) {
    gtk_image_set_from_icon_name(GTK_IMAGE(parts_->security),
                                 secure ? "channel-secure-symbolic" : "channel-insecure-symbolic",
                                 GTK_ICON_SIZE_BUTTON);
    const std::string text = host + (secure ? " \u00b7 Secure connection" : " \u00b7 Not secure");
    gtk_label_set_text(GTK_LABEL(parts_->host), text.c_str());
    gtk_widget_set_tooltip_text(
        parts_->bar, secure ? "The connection to this site is secure" : "The connection to this site is not secure");
    gtk_widget_show(parts_->bar);
}

void SiteBar::hide() { gtk_widget_hide(parts_->bar); }

bool SiteBar::shown() const { return gtk_widget_get_visible(parts_->bar); }

}  // namespace vantrel
