#pragma once

// Flushes written files and folders to the disk on a few threads, from the descriptors that
// wrote them, and closes them. POSIX.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher/support/fd_posix.hpp"

namespace orvo {

class FlushPool {
  public:
    // Each flush waits for the disk; a few at once let it take them together and share the file
    // system journal's commits. The queue is short so that open descriptors stay few whatever
    // the number of files.
    static constexpr unsigned THREADS = 4;
    static constexpr std::size_t QUEUE = 64;

    FlushPool();
    // What was not flushed yet is closed unflushed.
    ~FlushPool();
    FlushPool(const FlushPool&) = delete;
    FlushPool& operator=(const FlushPool&) = delete;

    // Waits while the queue is full. After a failure the descriptor is only closed.
    void push(Fd fd);

    // Waits for every descriptor pushed; the first flush that failed, or none.
    std::error_code finish();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Fd> queue_;
    unsigned busy_ = 0;
    bool closing_ = false;
    std::error_code error_;
    std::vector<std::jthread> threads_;
};

}  // namespace orvo
