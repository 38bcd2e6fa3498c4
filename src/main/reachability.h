#pragma once
// Whether the site answers, and what the web view loads: the page or the offline page.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/failure.h"
#include "base/url.h"

namespace vantrel {

class PageBridge;

// One HEAD request to the URL: redirects followed (never from https to http), no
// cookies, the desktop's proxy settings, certificates verified, the whole
// exchange bounded by the limit.
// Any HTTP answer, an error status included, is success.
result<void> probe(const std::string& address,
                   std::chrono::milliseconds limit = std::chrono::seconds(8));

// The task body run at start-up and after a web process failure: probes the page
// URL, logs "site not reachable: …" on failure, stores the flag under the bridge
// lock and posts "load the page" to the UI thread (postGoHome).
void checkHome(PageBridge& bridge, const std::function<void()>& postGoHome);

// What the offline page says instead of "Can't reach", and how long it waits
// before its first check; empty: the ordinary offline page.
struct offlineNotice {
    std::string title;
    std::string text;
    std::chrono::milliseconds wait{0};
};

// The offline page with its placeholders filled in, each value escaped for the
// place it goes (HTML text, a script string). `address` is what it opens once
// the site answers: the page URL, or the address of the page's site that failed.
std::string offlinePage(const url& page, const std::string& address, const offlineNotice& notice = {});

// The offline page for a top-level load that failed at the network level, when
// the address is on the page's site (scheme, host and port): it opens that
// address once the site answers. None for another site, whose failure the
// web view shows its own way.
std::optional<std::string> offlinePageForFailure(const url& page, const std::string& failedAddress);

// UI thread: navigate to the page when the last probe found the site, else show
// the offline page.
void goHome(PageBridge& bridge, const std::string& pageUrl,
            const std::function<void(const std::string&)>& navigate,
            const std::function<void(const std::string&)>& navigateToString);

}  // namespace vantrel
