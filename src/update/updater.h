#pragma once
// Self-update: on the page's request, read the manifest, download and verify the
// offered executable beside the running one, swap it in, start it and close.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/json.h"
#include "update/transfer.h"

namespace vantrel::update {

class updateLock;

// How a started process ended.
struct processEnd {
    bool exited = true;  // false: a signal ended it
    int code = 0;        // its exit status, or the signal's number
};

// The processor as uname(2) names it ("x86_64", "aarch64"); "" when unknown.
std::string thisMachine();

struct updaterHooks {
    std::function<void(const Message&)> send;  // the page bridge's send; any thread
    std::function<void()> close;               // posts the close event to the UI thread
    // Asked once, when the updater is made; every run installs there.
    std::function<result<std::filesystem::path>()> executablePath;
    std::function<result<int>(const std::filesystem::path&, const std::vector<std::string>&)> startProcess;
    std::function<int()> processId;
    // Called between the steps of the swap with the step's name ("verified",
    // "old-removed", "old-linked", "swapped", "synced"); tests end the process there.
    std::function<void(std::string_view)> swapStep;
    // fsync(2) of the download and of the folder; unset, fsync itself. Tests
    // watch what is synced, and when.
    std::function<int(int fd)> sync;
    // Waits at most `limit` for the started process `pid` to end: how it ended,
    // or nothing while it still runs. Unset: the close delay is only waited.
    std::function<std::optional<processEnd>(int pid, std::chrono::milliseconds limit)> waitForEnd;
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
    std::string machine = thisMachine();    // picks the manifest's "linux-<machine>" offer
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

    // The process is about to end (the window closed) without running any
    // destructor: no run starts any more, a run under way never swaps, and its
    // unfinished new file and its lock file are deleted now. Waits only for a
    // swap in progress.
    void abandon();

private:
    void state(const char* name, Message extra = Message::object());

    updaterSettings settings_;
    updaterHooks hooks_;
    std::mutex mu_;  // the update lock: the running flag only
    bool running_ = false;
    bool restarted_ = false;  // the new process has started; this one closes
    result<std::filesystem::path> executable_;  // taken when made
    std::mutex swapMu_;  // the swap against abandon: pending_ and abandoned_
    std::filesystem::path pending_;  // the new file a run is writing, if any
    updateLock* lock_ = nullptr;  // the update lock a run holds, if any
    bool abandoned_ = false;
    std::thread task_;  // the last run's task; touched only by startUpdate and the destructor
};

std::unique_ptr<Updater> newUpdater(updaterSettings settings, updaterHooks hooks);

}  // namespace vantrel::update
