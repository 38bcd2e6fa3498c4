#pragma once
// The NDI worker: the single owner of everything NDI. It takes the page's "ndi"
// operations (and its own "reset") from a queue of 256 on a thread of its own,
// loads the runtime on first need, runs at most one source finder and at most one
// receiver, and answers the page through send.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/failure.h"
#include "base/json.h"
#include "ndi/flags.h"
#include "ndi/jpeg.h"
#include "ndi/loader.h"
#include "ndi/queue.h"

namespace vantrel::ndi {

// One captured frame to JPEG strips for the page's box (ndiJPEG).
using frameToJPEG = std::function<std::optional<jpegImage>(const NDIlib_video_frame_v2_t&, int w, int h)>;

// What the worker and its tasks share; it lives while any of them runs.
struct ndiShared {
    std::function<void(Message)> send;
    frameToJPEG encode;

    // Sets "t" to "ndi" and hands the message to send, unless it was made for
    // an earlier page document than the current one; any thread.
    void post(Message m, std::uint64_t generation) const;
    std::uint64_t generation() const { return generation_.load(); }
    // A new page document: whatever was asked for before no longer reaches the page.
    std::uint64_t nextGeneration() { return ++generation_; }

    // Counts the finder and receiver threads still running.
    void taskStarted();
    void taskEnded();
    void waitForTasks();

    // Whether anyone can see the video: while the window is hidden, receivers
    // take no frames (no capture, scaling, encoding or sending).
    void setShown(bool shown);
    bool shown() const;
    // True at once while shown; otherwise waits until shown, at most `limit`.
    bool waitUntilShown(std::chrono::milliseconds limit) const;

private:
    std::mutex mu_;
    std::condition_variable idle_;
    int tasks_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    mutable std::mutex shownMu_;
    mutable std::condition_variable shownChanged_;
    bool shown_ = true;
};

// The worker's parts that tests replace: the runtime loader and the encoder.
struct ndiParts {
    std::function<result<ndiLib>()> load;  // loadNDI() when empty
    frameToJPEG encode;                   // ndiJPEG when empty
};

struct NDI {
    ~NDI();  // stops the tasks and waits for them (the application never destroys it)

    // The page's whole "ndi" message; waits while 256 operations are queued.
    void handle(Message m);
    // Queues {"op":"reset"} the same way. From here on nothing the earlier
    // operations asked for reaches the page, also before the worker takes it.
    void reset();
    // The window was hidden (minimised, withdrawn) or shown again; any thread,
    // never waits. Receivers hold their frames while it is hidden; a request
    // for a frame made meanwhile is answered once it shows.
    void setShown(bool shown) { shared_->setShown(shown); }

private:
    friend std::unique_ptr<NDI> newNDI(std::function<void(Message)> send, ndiParts parts);
    NDI() = default;

    // An operation and the page document it came from.
    struct queuedOp {
        Message m;
        std::uint64_t generation = 0;
    };
    void run(const Message& m);
    // What the operation being carried out sends (worker thread).
    void post(Message m) const { shared_->post(std::move(m), opGeneration_); }
    std::shared_ptr<const ndiLib> runtime();
    void find();
    void stopFind();
    void open(std::int64_t id, const std::string& name, int w, int h);
    // On a thread of the shelf named `name` meanwhile, counted in shared_.
    void start(std::string_view name, std::function<void()> task);

    std::shared_ptr<ndiShared> shared_;  // send, and what the tasks share
    boundedQueue<queuedOp> ops_{256};
    std::uint64_t opGeneration_ = 0;  // of the operation being carried out
    std::function<result<ndiLib>()> load_;
    std::shared_ptr<const ndiLib> lib_;  // set once, then kept
    std::shared_ptr<ndiFlags> finder_;
    std::int64_t recvID_ = 0;
    std::shared_ptr<ndiFlags> recv_;
    std::thread worker_;
};

std::unique_ptr<NDI> newNDI(std::function<void(Message)> send, ndiParts parts = {});

// The tasks, each on a thread of its own.
void finderTask(std::shared_ptr<const ndiLib> lib, std::shared_ptr<ndiShared> shared,
                std::shared_ptr<ndiFlags> flags);
void receiverTask(std::shared_ptr<const ndiLib> lib, std::shared_ptr<ndiShared> shared, std::int64_t id,
                  std::string name, int w, int h, std::shared_ptr<ndiFlags> flags);

// Texts the page gets.
inline constexpr const char* findFailedText = "NDI couldn\u2019t look for sources.";
std::string openFailedText(const std::string& name);

// Page field readers: truncated toward zero and clamped to the type's range.
int boxSide(const Message& m, const char* key);
float zoomValue(const Message& m);

}  // namespace vantrel::ndi
