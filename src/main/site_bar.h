#pragma once
// The bar shown while the page is off the site: where it is, whether the
// connection is secure, and a button back to the site.
#include <functional>
#include <memory>
#include <string>

namespace vantrel {

class SiteBar {
public:
    // Packs the bar, hidden, at the start of box (a GtkBox*). site names the page
    // URL's host ("Back to <site>"); back is the button's action.
    SiteBar(void* box, const std::string& site, std::function<void()> back);
    ~SiteBar();
    SiteBar(const SiteBar&) = delete;
    SiteBar& operator=(const SiteBar&) = delete;

    // The document is on host, over a secure connection or not.
    void show(const std::string& host, bool secure);
    void hide();
    bool shown() const;

    struct parts;

private:
    std::unique_ptr<parts> parts_;
};

}  // namespace vantrel
