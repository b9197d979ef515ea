#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace skyloom {

// Runs `task` on a detached thread of its own. The task owns copies of everything it uses and
// must send its own final report; an exception escaping it would end the program, so it is
// swallowed here as a last line (tasks catch their own and report them). When the system
// refuses a thread the task never runs (its inputs are released) and the caller learns why.
namespace detail {
inline std::atomic<int> running_tasks{0};
}  // namespace detail

// The tasks started and not yet ended. The program's end asks: one may be inside a library whose
// exit handlers must not run under it.
inline int tasks_running() {
    return detail::running_tasks.load();
}

template <class Task>
[[nodiscard]] std::expected<void, std::error_code> spawn_task(Task task) {
    ++detail::running_tasks;
    try {
        std::thread([task = std::move(task)]() mutable {
            struct Ended {
                ~Ended() { --detail::running_tasks; }
            } ended;
            try {
                task();
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        --detail::running_tasks;
        return std::unexpected(e.code());
    } catch (const std::bad_alloc&) {
        --detail::running_tasks;
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    return {};
}

}  // namespace skyloom
