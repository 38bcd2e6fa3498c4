#pragma once
// A fixed set of threads made once and reused: runs a batch of numbered tasks on
// the calling thread and the pool's threads at once, and returns when all are done.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::ndi {

class taskPool {
public:
    // size slots: slot 0 is whichever thread calls run, slots 1 to size − 1 are
    // threads of the pool. A size below 1 counts as 1 (no thread of its own).
    explicit taskPool(int size);
    ~taskPool();
    taskPool(const taskPool&) = delete;
    taskPool& operator=(const taskPool&) = delete;

    int size() const { return static_cast<int>(threads_.size()) + 1; }

    // Calls job(task, slot) once for every task from 0 to count − 1, spread over
    // the slots; slot says which thread runs it, so a job can keep state per slot
    // without locking. Returns when every task has finished. Calls from several
    // threads run one batch after another. A task that throws ends only itself:
    // the others still run, and once all have finished the first exception is
    // thrown again on the calling thread.
    void run(int count, const std::function<void(int task, int slot)>& job);

private:
    void loop(int slot);
    void work(int slot);

    std::mutex batch_;  // one batch at a time
    std::mutex m_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(int, int)>* job_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
    int busy_ = 0;
    std::uint64_t generation_ = 0;
    std::exception_ptr failed_;  // the batch's first exception
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vantrel::ndi
