#pragma once

// The long-running agent's standard output and standard error: each read on a thread of its
// own until it ends, every line into the agent's log, and the last line on standard error that
// is not blank kept to say why the agent ended.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/agent/agent_log.hpp"
#include "desktop/agent/child_process.hpp"

namespace skyloom {

// What the readers share with the window.
struct AgentOutput {
    std::shared_ptr<AgentLog> log;
    std::mutex mutex;
    std::condition_variable ended;
    int open_streams = 0;
    std::string last_error_line;
};

// The last line on standard error that is not blank (at most MAX_ERROR_LINE_KEPT bytes of valid
// UTF-8), once both streams have ended or `deadline` has passed: a process that left a child
// holding the pipe must not hold the window up.
std::string last_error_line(AgentOutput& output, Deadline deadline);

// The reader of one stream, counted in `open_streams` by whoever starts it; ends at the end of
// the stream or a failed read, never throws.
void read_agent_stream(PipeReader reader, std::shared_ptr<AgentOutput> output, bool is_stderr);

}  // namespace skyloom
