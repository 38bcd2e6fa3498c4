#pragma once
// The BlueZ backend's own GLib main loop on a thread of its own: D-Bus signals
// and call answers are served there, and a barrier runs work after everything
// queued so far.
#include <glib.h>

#include <functional>
#include <thread>

#include "base/glib_ptr.h"

namespace vantrel::ble {

class loopThread {
public:
    loopThread() = default;
    loopThread(const loopThread&) = delete;
    loopThread& operator=(const loopThread&) = delete;
    ~loopThread() { close(); }

    // A fresh context and loop, no thread yet.
    void open();
    GMainContext* context() const { return context_.get(); }
    // Runs fn with the loop's context as the thread default: what fn subscribes
    // (signals, name watches) is delivered on the loop.
    void withContext(const std::function<void()>& fn);
    // Starts the thread that runs the loop; returns once it runs.
    void start();
    // Runs fn on the loop's thread after everything queued there so far, and
    // waits for it; on that thread itself, runs it at once. Used as a barrier:
    // signals that arrived before a call's answer have been handled when it
    // returns.
    void run(std::function<void()> fn);
    // Ends the loop and joins its thread.
    void quit();
    // Runs whatever is still pending on the context, on the calling thread, until
    // nothing is (after quit: answers to calls ended by a closed connection).
    void runPending();
    // Quits and lets go of the loop and its context.
    void close();

private:
    contextPtr context_;
    loopPtr loop_;
    std::thread thread_;
    std::thread::id threadId_;  // set by start before any caller of run, cleared by quit
};

}  // namespace vantrel::ble
