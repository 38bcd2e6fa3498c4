/*
 * Hands numbered tasks to whichever thread is free: run publishes a batch under m_, wakes the
 * pool's threads and works beside them as slot 0, each drawing the next number from a shared
 * counter. It returns once every pool thread has checked out of the batch.
 */
#include "ndi/task_pool.h"

#include <string>
#include <utility>

#include "base/thread_name.h"

namespace vantrel::ndi {

taskPool::taskPool(int size) {
    for (int slot = 1; slot < size; ++slot) threads_.emplace_back([this, slot] { loop(slot); });
}

taskPool::~taskPool() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
}

void taskPool::run(int count, const std::function<void(int, int)>& job) {
    if (count <= 0) return;
    std::lock_guard batch(batch_);
    if (threads_.empty() || count == 1) {
        // On this thread alone, with the same rule: a task that throws ends only itself.
        std::exception_ptr failed;
        for (int task = 0; task < count; ++task) {
            try {
                job(task, 0);
            } catch (...) {
                if (!failed) failed = std::current_exception();
            }
        }
        if (failed) std::rethrow_exception(failed);
        return;
    }
    {
        std::lock_guard lock(m_);
        job_ = &job;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        // Counts every pool thread, even one that will find no task left, so none still reads job_
        // or count_ when the next batch replaces them.
        busy_ = static_cast<int>(threads_.size());
        ++generation_;
    }
    start_.notify_all();
    work(0);
    std::unique_lock lock(m_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
    if (auto failed = std::exchange(failed_, nullptr)) std::rethrow_exception(failed);
}

void taskPool::loop(int slot) {
    threads::nameThisThread("ndi-jpeg-" + std::to_string(slot));
    std::uint64_t seen = 0;
    std::unique_lock lock(m_);
    for (;;) {
        // The generation check lets a thread that was not yet waiting at the notify still join the
        // batch.
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        lock.unlock();
        work(slot);
        lock.lock();
        if (--busy_ == 0) done_.notify_one();
    }
}

void taskPool::work(int slot) {
    // Relaxed order is enough: fetch_add alone makes each number unique, and m_ has already
    // published job_ and count_. With count_ 3, drawing 3 or more ends the loop.
    for (int task = next_.fetch_add(1, std::memory_order_relaxed); task < count_;
         task = next_.fetch_add(1, std::memory_order_relaxed)) {
        try {
            (*job_)(task, slot);
        } catch (...) {
            std::lock_guard lock(m_);
            if (!failed_) failed_ = std::current_exception();
        }
    }
}

}  // namespace vantrel::ndi
