#pragma once

#include <exception>
#include <thread>
#include <utility>

namespace skyloom {

// Runs `task` on a detached thread of its own. The task owns copies of everything it uses and
// must send its own final report; an exception escaping it would end the program, so it is
// swallowed here as a last line (tasks catch their own and report them).
template <class Task>
void spawn_task(Task task) {
    std::thread([task = std::move(task)]() mutable {
        try {
            task();
        } catch (...) {
        }
    }).detach();
}

}  // namespace skyloom
