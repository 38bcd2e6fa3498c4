#pragma once
// The worker's operation queue: a fixed capacity; putting waits while it is full.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vantrel::ndi {

template <class T>
class boundedQueue {
public:
    explicit boundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full; dropped once the queue is closed.
    void put(T item) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
    }

    // Waits for the next item; none once the queue is closed.
    std::optional<T> take() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }

    // Only for taking the worker down (tests); the application never closes it.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace vantrel::ndi
