/*
 * Runs a consumer on its own thread and feeds it blocks through a queue, with one mutex guarding
 * the shared state and one condition variable waking both sides. push adds blocks, next takes them
 * on the consumer's thread, and end closes the stream and joins.
 */
#include "launcher/package/block_pipe.hpp"

#include <exception>
#include <utility>

namespace orvo {

BlockPipe::BlockPipe(std::function<void(const ReadPiece&)> consumer, std::size_t depth)
    : depth_(depth == 0 ? 1 : depth) {
    thread_ = std::thread([this, consumer = std::move(consumer)] {
        const ReadPiece read = [this] { return next(); };
        try {
            consumer(read);
        } catch (const std::exception&) {
            // The consumer's own result says what went wrong; nothing crosses the thread.
        }
        // Reached after a return or a caught exception alike, so a push waiting on a full queue
        // wakes up and drops its block.
        std::lock_guard lock(mutex_);
        consumer_done_ = true;
        queue_.clear();
        changed_.notify_all();
    });
}

BlockPipe::~BlockPipe() {
    abandon();
}

void BlockPipe::push(std::vector<std::byte> block) {
    // The consumer would take an empty piece for the end of the data.
    if (block.empty()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return consumer_done_ || queue_.size() < depth_; });
    if (consumer_done_ || ended_) return;
    queue_.push_back(std::move(block));
    changed_.notify_all();
}

std::expected<std::span<const std::byte>, std::string> BlockPipe::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
    if (queue_.empty()) {
        if (!whole_) return std::unexpected("the download broke off");
        return std::span<const std::byte>();
    }
    // Moved into a member so that the span outlives the lock; the next call overwrites it.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return std::span<const std::byte>(current_);
}

void BlockPipe::end(bool whole) {
    {
        std::lock_guard lock(mutex_);
        // The first call decides, so the destructor's abandon after finish changes nothing.
        if (!ended_) {
            ended_ = true;
            whole_ = whole;
            if (!whole) queue_.clear();
        }
        changed_.notify_all();
    }
    // Joined without the lock, which the consumer's thread still needs to finish.
    if (thread_.joinable()) thread_.join();
}

void BlockPipe::finish() {
    end(true);
}

void BlockPipe::abandon() {
    end(false);
}

}  // namespace orvo
