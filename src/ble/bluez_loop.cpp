/*
 * Keeps a GLib context and its loop running on a separate thread. open makes both, withContext
 * lets subscriptions attach to the context before start puts the thread on it, and run hands over
 * work and blocks until it is done. quit stops the thread but leaves the context, so that
 * runPending can drain it on the caller's thread before close releases it.
 */
#include "ble/bluez_loop.h"

#include <future>
#include <utility>

#include "base/thread_name.h"

namespace vantrel::ble {

void loopThread::open() {
    close();
    context_.reset(g_main_context_new());
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
}

void loopThread::withContext(const std::function<void()>& fn) {
    g_main_context_push_thread_default(context_.get());
    fn();
    g_main_context_pop_thread_default(context_.get());
}

void loopThread::start() {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started] {
        threads::nameThisThread("bluez-dbus");
        started.set_value(std::this_thread::get_id());
        g_main_context_push_thread_default(context_.get());
        g_main_loop_run(loop_.get());
        g_main_context_pop_thread_default(context_.get());
    });
    threadId_ = id.get();
}

void loopThread::run(std::function<void()> fn) {
    // Waiting for the job on the loop's own thread would block the very loop that has to run it.
    if (std::this_thread::get_id() == threadId_) {
        fn();
        return;
    }
    struct job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto* j = new job{std::move(fn), {}};
    // Taken before the job is handed over, since the loop may run and delete it before
    // g_main_context_invoke_full returns.
    auto finished = j->done.get_future();
    g_main_context_invoke_full(
        context_.get(), G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<job*>(p);
            j->fn();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        j, [](gpointer p) { delete static_cast<job*>(p); });
    finished.wait();
}

void loopThread::quit() {
    // Not joinable before start or after an earlier quit, so open and close can call this in
    // either state.
    if (thread_.joinable()) {
        // Quit from within the loop: a quit before it runs would be lost.
        g_main_context_invoke(
            context_.get(),
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop_.get());
        thread_.join();
    }
    threadId_ = {};
}

void loopThread::runPending() {
    if (context_)
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
}

void loopThread::close() {
    quit();
    loop_.reset();
    context_.reset();
}

}  // namespace vantrel::ble
