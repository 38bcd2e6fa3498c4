/*
 * Turns queued page messages into finder and receiver threads and steers those threads through
 * flag objects. handle and reset stamp each message with a generation, and the worker thread
 * started in newNDI takes the messages one by one and lets run dispatch them, so lib_, finder_ and
 * recv_ need no lock. Answers leave through ndiShared::post, which drops those of an older
 * generation. Tasks are counted rather than joined: each holds shared pointers to what it uses,
 * and the destructor waits for the count to reach zero.
 */
#include "ndi/worker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/thread_name.h"
#include "base/thread_shelf.h"

namespace vantrel::ndi {

void ndiShared::post(Message m, std::uint64_t generation) const {
    if (generation != generation_.load()) return;
    m["t"] = "ndi";
    if (send) send(std::move(m));
}

void ndiShared::taskStarted() {
    std::lock_guard lock(mu_);
    ++tasks_;
}

void ndiShared::taskEnded() {
    std::lock_guard lock(mu_);
    if (--tasks_ == 0) idle_.notify_all();
}

void ndiShared::waitForTasks() {
    std::unique_lock lock(mu_);
    // The predicate also covers tasks that ended before this wait began, whose notification is
    // long past.
    idle_.wait(lock, [&] { return tasks_ == 0; });
}

void ndiShared::setShown(bool shown) {
    {
        std::lock_guard lock(shownMu_);
        shown_ = shown;
    }
    // Hiding notifies too, but waitUntilShown checks shown_ again and goes on waiting.
    shownChanged_.notify_all();
}

bool ndiShared::shown() const {
    std::lock_guard lock(shownMu_);
    return shown_;
}

bool ndiShared::waitUntilShown(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shownMu_);
    return shownChanged_.wait_for(lock, limit, [&] { return shown_; });
}

std::string openFailedText(const std::string& name) { return "NDI couldn\u2019t open " + name + "."; }

int boxSide(const Message& m, const char* key) {
    const std::int64_t v = json::integer(m, key);
    // Clamped while still 64 bits wide, so 3000000000 becomes 2147483647 instead of wrapping to a
    // negative side.
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                      std::numeric_limits<int>::max()));
}

float zoomValue(const Message& m) {
    const double v = json::number(m, "value");
    // NaN compares false with everything and would pass through both min and max below.
    if (std::isnan(v)) return 0;
    return static_cast<float>(std::max(std::min(v, 1.0), 0.0));
}

std::unique_ptr<NDI> newNDI(std::function<void(Message)> send, ndiParts parts) {
    std::unique_ptr<NDI> ndi(new NDI());
    ndi->shared_ = std::make_shared<ndiShared>();
    ndi->shared_->send = std::move(send);
    ndi->shared_->encode = parts.encode ? std::move(parts.encode) : frameToJPEG(ndiJPEG);
    ndi->load_ = parts.load ? std::move(parts.load) : std::function<result<ndiLib>()>([] { return loadNDI(); });
    // Started last, because the worker uses shared_ and load_ at once. The raw pointer stays valid
    // since the destructor joins this thread.
    ndi->worker_ = std::thread([w = ndi.get()] {
        threads::nameThisThread("ndi-worker");
        while (auto op = w->ops_.take()) {
            w->opGeneration_ = op->generation;
            w->run(op->m);
        }
    });
    return ndi;
}

NDI::~NDI() {
    // The worker has to be gone before finder_ and recv_ are touched here, and both tasks must be
    // told to stop before the wait, which would otherwise not end.
    ops_.close();
    if (worker_.joinable()) worker_.join();
    stopFind();
    if (recv_) recv_->stop();
    shared_->waitForTasks();
}

void NDI::handle(Message m) { ops_.put({std::move(m), shared_->generation()}); }

// The generation rises here, not when the worker gets to the reset: with 4 current, operations
// queued at 4 still run but their posts are dropped, while the reset itself carries 5.
void NDI::reset() { ops_.put({Message{{"op", "reset"}}, shared_->nextGeneration()}); }

void NDI::run(const Message& m) {
    if (!m.is_object()) return;
    const std::int64_t id = json::integer(m, "id");
    const auto* op = json::field(m, "op");
    if (!op || !op->is_string()) return;
    const auto& name = op->get_ref<const std::string&>();
    if (name == "find") {
        // Only the boolean false stops; true, absent or any other type starts.
        const auto* on = json::field(m, "on");
        if (on && on->is_boolean() && !on->get<bool>())
            stopFind();
        else
            find();
    } else if (name == "open") {
        open(id, json::text(m, "name"), boxSide(m, "w"), boxSide(m, "h"));
    } else if (name == "next") {
        // The id must match, so a late message for receiver 7 does nothing once 8 is open; zoom
        // and close follow the same rule.
        if (recv_ && recvID_ == id) recv_->want(true);
    } else if (name == "zoom") {
        if (recv_ && recvID_ == id) recv_->setZoom(zoomValue(m));
    } else if (name == "close") {
        if (recv_ && recvID_ == id) {
            recv_->stop();
            recv_.reset();
        }
    } else if (name == "reset") {
        stopFind();
        if (recv_) {
            recv_->stop();
            recv_.reset();
        }
    }
}

std::shared_ptr<const ndiLib> NDI::runtime() {
    if (lib_) return lib_;
    // A failure is not remembered: the next find or open tries to load again and reports again.
    auto loaded = load_();
    if (loaded) {
        lib_ = std::make_shared<const ndiLib>(std::move(*loaded));
        return lib_;
    }
    log::line("NDI: " + loaded.error().text);
    post(Message{{"op", "status"}, {"ok", false}, {"error", loaded.error().text}});
    return nullptr;
}

void NDI::find() {
    // A find while finder_ is set does nothing and sends no second status.
    if (finder_) return;
    auto lib = runtime();
    if (!lib) return;
    post(Message{{"op", "status"}, {"ok", true}, {"version", lib->version}});
    finder_ = std::make_shared<ndiFlags>();
    finder_->generation = opGeneration_;
    start("ndi-finder", [lib, shared = shared_, flags = finder_] { finderTask(lib, shared, flags); });
}

void NDI::start(std::string_view name, std::function<void()> task) {
    // Counted before the thread exists, so a quick task cannot take the count below zero and
    // waitForTasks cannot miss one that is just starting.
    shared_->taskStarted();
    const bool started = threads::run(name, [shared = shared_, task = std::move(task)]() mutable {
        // Whatever a task lets out ends that task, not the application.
        try {
            task();
        } catch (const std::exception& e) {
            log::line(std::string("NDI: ") + e.what());
        } catch (...) {
            log::line("NDI: a task ended with an unknown error");
        }
        task = nullptr;  // the runtime it holds goes before the worker may
        shared->taskEnded();
    });
    if (!started) {
        // The task never ran, so its count is taken back here.
        shared_->taskEnded();
        log::line("NDI: no thread for a task");
    }
}

void NDI::stopFind() {
    if (!finder_) return;
    // Only signals and does not wait. A later finder gets flags of its own, so the two cannot
    // disturb each other.
    finder_->stop();
    finder_.reset();
}

void NDI::open(std::int64_t id, const std::string& name, int w, int h) {
    // The previous receiver goes first, so an open with an empty name or without a runtime still
    // ends it.
    if (recv_) {
        recv_->stop();
        recv_.reset();
    }
    auto lib = runtime();
    if (name.empty() || !lib) return;
    recv_ = std::make_shared<ndiFlags>();
    recv_->generation = opGeneration_;
    recvID_ = id;
    // One thread for the receiver's whole life: every runtime call for it is made here.
    start("ndi-receiver", [lib, shared = shared_, id, name, w, h, flags = recv_] {
        receiverTask(lib, shared, id, name, w, h, flags);
    });
}

}  // namespace vantrel::ndi
