#pragma once
// The only channel between the page and the application.
//
// Inbound, onMessage accepts what a document on the page URL's site posts, decodes
// it and hands it to its receiver. Outbound, any thread calls send; the Messages
// queue up and one wake-up brings the UI thread to flush, which delivers the whole
// batch in one script run through window.__dizodi.receive.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/url.h"

namespace vantrel {

// What the bridge calls; every hook is optional (an empty one does nothing).
struct pageBridgeHooks {
    std::function<void()> wake;                              // post "deliver" to the UI thread; any thread
    std::function<bool()> ready;                             // the web view can run scripts
    std::function<void(const std::string&)> executeScript;   // UI thread
    std::function<void(const std::string&)> shellOpen;       // open in the default browser
    std::function<void(const Message&)> bluetooth;           // Bluetooth::handle
    std::function<void(Message)> ndi;                        // the NDI worker's queue; may wait while full
    std::function<void()> startUpdate;
};

class PageBridge {
public:
    PageBridge(url page, pageBridgeHooks hooks);

    // A message the page posted, with the address of the document that posted it
    // (empty when it could not be read). Messages from another scheme or host, and
    // texts that are not a JSON object, are dropped without a trace. UI thread.
    void onMessage(std::string_view text, std::string_view source);
    // From any thread; never waits for the UI thread. The wake hook runs after the
    // bridge lock is released, only when no wake-up was already in flight.
    void send(const Message& message);
    // UI thread, on the wake-up: delivers everything queued in one script run.
    void flush();
    // UI thread: a new top-level document replaced the page. What is queued was
    // meant for the old one and is dropped; the new document gets nothing until
    // its "hello" has been handled, so an answer to an old request number can
    // never settle the new page's request of the same number.
    void documentCommitted();

    // The reachability flag shares the bridge lock.
    void setReachable(bool reachable);
    bool reachable();

    const url& page() const { return page_; }

private:
    void dispatch(Message message);

    url page_;
    pageBridgeHooks hooks_;
    std::mutex mu_;                     // the bridge lock
    std::vector<std::string> outbound_; // encoded Messages, in send order
    bool pending_ = false;              // a wake-up is in flight
    bool awaitingHello_ = false;        // the current document has not said "hello" yet
    bool reachable_ = false;
};

// The script that delivers a batch of encoded Messages to window.__dizodi.receive:
// "window.__dizodi && [m1,m2,…].forEach(m => __dizodi.receive(m))".
std::string deliveryScript(const std::vector<std::string>& batch);

}  // namespace vantrel
