#pragma once
// A file the web view saves for the page: a link with `download`, an attachment,
// or a response of a type the view cannot show. Handled on the UI thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vantrel::webview {

struct downloadEvents {
    // The name the response or the link suggests; the answer is the file the data
    // is written to (a new file: an existing one is never replaced). Empty
    // refuses the download.
    std::function<std::filesystem::path(const std::string& suggested)> destination;
    // Bytes received so far, and the whole size when the response gave one (else 0).
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    // The data is whole in the destination.
    std::function<void()> finished;
    // It stopped: the reason, and whether cancel() (or the user) stopped it.
    std::function<void(const std::string& why, bool cancelled)> failed;
};

class Download {
public:
    virtual ~Download() = default;
    // The address the data comes from.
    virtual std::string address() const = 0;
    // Stops it; failed() follows with cancelled set, unless it already ended.
    virtual void cancel() = 0;
    // From now on the events go to these; before the first, the download waits
    // for no one (call it at once, in the view's onDownload).
    virtual void listen(downloadEvents events) = 0;
};

}  // namespace vantrel::webview
