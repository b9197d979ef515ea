#pragma once

// Helpers for tests whose loopback server must hold a connection open: a handler waits on a
// gate that the test opens when it ends, and never longer than a fixed limit.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace testsupport {

class Gate {
  public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // Declared after the server, the gate opens first, so the server's stop never waits long.
    ~Gate() { *open_ = true; }

    // A copy for a handler: it outlives the test body if the handler is still running.
    std::shared_ptr<std::atomic<bool>> handle() const { return open_; }

    static void hold(const std::shared_ptr<std::atomic<bool>>& open,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!*open && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

  private:
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace testsupport
