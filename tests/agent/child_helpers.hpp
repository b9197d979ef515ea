#pragma once

// Shared by the agent tests: commands for the fake agent, bounded waits, process checks.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "desktop/agent/child_process.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/support/platform.hpp"

namespace agenttest {

using namespace std::chrono_literals;

// This process's environment as it stands, NESTARI_ORVO_DIR of the test's data folder included.
inline orvo::AgentCommand command_for(const std::filesystem::path& program,
                                      std::vector<std::string> args,
                                      orvo::StdHandle out = orvo::StdHandle::Null,
                                      orvo::StdHandle err = orvo::StdHandle::Null) {
    orvo::AgentCommand command{.program = program, .args = std::move(args)};
    command.env = orvo::platform::environment();
    command.stdout_handle = out;
    command.stderr_handle = err;
    return command;
}

// Polls `condition` until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

#ifdef _WIN32
// True while the process runs; an ended one keeps its id only as long as a handle holds it.
inline bool process_exists(long pid) {
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    DWORD code = 0;
    bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}
#else
// True while the process exists, zombie or not: a reaped child has no /proc entry.
inline bool process_exists(long pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}
#endif

// Everything on the pipe up to its end; stops at `limit` (then `ended` stays false).
inline std::string read_to_end(skyloom::PipeReader& reader, bool& ended,
                               std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes;
    char buffer[4096];
    ended = false;
    for (;;) {
        auto count = reader.read_until(buffer, deadline);
        if (!count) return bytes;
        if (*count == 0) {
            ended = true;
            return bytes;
        }
        bytes.append(buffer, *count);
    }
}

}  // namespace agenttest
