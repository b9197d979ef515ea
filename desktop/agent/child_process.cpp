#include "desktop/agent/child_process.hpp"

// The parts of a child process that are the same on every OS.

#include <cstdio>
#include <utility>

namespace skyloom {

std::string exit_code_text(unsigned long code) {
    std::string text = std::to_string(code);
    if (code > 255) {
        char hex[20];
        std::snprintf(hex, sizeof hex, "%lX", code);
        text += std::string(" (0x") + hex + ")";
    }
    return text;
}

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
