#pragma once
// Self-update: on the page's request, read the manifest, download and verify the
// offered executable beside the running one, swap it in, start it and close.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/json.h"
#include "update/transfer.h"

namespace vantrel::update {

struct updaterHooks {
    std::function<void(const Message&)> send;  // the page bridge's send; any thread
    std::function<void()> close;               // posts the close event to the UI thread
    std::function<result<std::filesystem::path>()> executablePath;
    std::function<result<int>(const std::filesystem::path&, const std::vector<std::string>&)> startProcess;
    std::function<int()> processId;
};

struct updaterSettings {
    std::string pageUrl;         // update addresses resolve against it
    std::string currentVersion;  // "1.8"
    std::chrono::milliseconds manifestLimit{20000};
    std::chrono::milliseconds downloadLimit{600000};
    std::chrono::milliseconds closeDelay{500};
    std::size_t manifestMaxBytes = 1 << 20;
    std::int64_t downloadMaxBytes = maxDownloadBytes;  // whatever the manifest's Size says
    std::filesystem::path packageDatabase;  // the package manager's file lists
};

class Updater {
public:
    Updater(updaterSettings settings, updaterHooks hooks);
    // Waits for a run under way.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // UI thread: starts a run on a task of its own unless one is under way (then
    // the request is dropped without a Message). A run that failed clears the
    // running flag, logs "update failed: %v" and sends the "error" state.
    void startUpdate();
    // One run; the text of a failure is the page's. Ends without failure when
    // the manifest offers nothing newer or the new process has started.
    result<void> runUpdate();

    bool running();

private:
    void state(const char* name, Message extra = Message::object());

    updaterSettings settings_;
    updaterHooks hooks_;
    std::mutex mu_;  // the update lock: the running flag only
    bool running_ = false;
    bool restarted_ = false;  // the new process has started; this one closes
    std::thread task_;  // the last run's task; touched only by startUpdate and the destructor
};

std::unique_ptr<Updater> newUpdater(updaterSettings settings, updaterHooks hooks);

}  // namespace vantrel::update
