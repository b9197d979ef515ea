#include "desktop/agent/child_process.hpp"

// The parts of a child process that are the same on every OS.

#include <utility>

namespace skyloom {

void ChildProcess::kill_and_wait() {
    terminate();
    wait();
}

std::optional<PipeReader> ChildProcess::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}

std::optional<PipeReader> ChildProcess::take_stderr() {
    return std::exchange(stderr_, std::nullopt);
}

}  // namespace skyloom
