/*
 * Syncs files to the disk on a fixed set of threads, fed through a bounded queue of open
 * descriptors. push() blocks while the queue is full, a worker syncs its descriptor outside the
 * lock, and the first failure is kept for finish() to return. One mutex guards the queue, the busy
 * count and the error, and one condition variable serves all the waits.
 */
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "launcher/disk/flush_pool.hpp"

namespace orvo {

FlushPool::FlushPool() {
    threads_.reserve(THREADS);
    for (unsigned i = 0; i < THREADS; ++i) threads_.emplace_back([this] { work(); });
}

FlushPool::~FlushPool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    threads_.clear();  // joins
}

void FlushPool::push(Fd fd) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < QUEUE || error_; });
    if (error_) return;  // closed as it goes
    queue_.push_back(std::move(fd));
    changed_.notify_all();
}

void FlushPool::work() {
    for (;;) {
        Fd fd;
        bool wanted = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            fd = std::move(queue_.front());
            queue_.pop_front();
            wanted = !error_;
            ++busy_;
        }
        changed_.notify_all();
        const bool failed = wanted && ::fsync(fd.get()) != 0;
        // Read before the descriptor is closed, which may overwrite errno.
        const int code = errno;
        fd = Fd();
        std::lock_guard lock(mutex_);
        --busy_;
        if (failed && !error_) error_ = {code, std::generic_category()};
        if (error_) queue_.clear();
        changed_.notify_all();
    }
}

std::error_code FlushPool::finish() {
    {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: a worker may still be syncing what it took, and its error
        // would be missed.
        changed_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
        closing_ = true;
    }
    changed_.notify_all();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace orvo
