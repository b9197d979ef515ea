#pragma once

// Hands a byte stream from one thread to another in blocks through a bounded queue, so that the
// package is unpacked while it still arrives: the download waits only when the unpacking is a
// whole queue behind, and memory holds at most that many blocks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/package/byte_source.hpp"

namespace orvo {

class BlockPipe {
  public:
    // Runs `consumer` on a thread of its own; what it reads are the blocks given to `push`, in
    // order, then an empty piece once `finish` was called, or an error once `abandon` was.
    // The consumer may return early: later blocks are dropped.
    explicit BlockPipe(std::function<void(const ReadPiece&)> consumer, std::size_t depth = 8);
    ~BlockPipe();

    BlockPipe(const BlockPipe&) = delete;
    BlockPipe& operator=(const BlockPipe&) = delete;

    // Waits while the queue is full.
    void push(std::vector<std::byte> block);
    // The stream is whole: waits until the consumer has returned.
    void finish();
    // The stream breaks off: the consumer's next read fails; waits until it has returned.
    void abandon();

  private:
    std::expected<std::span<const std::byte>, std::string> next();
    void end(bool whole);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::byte>> queue_;
    std::size_t depth_;
    bool ended_ = false;
    bool whole_ = false;
    bool consumer_done_ = false;
    std::vector<std::byte> current_;  // the consumer's piece
    std::thread thread_;
};

}  // namespace orvo
