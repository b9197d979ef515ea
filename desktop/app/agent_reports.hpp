#pragma once

// The agent readers' answers as the application's reports: what the pairing and status tasks
// send. The readers themselves (desktop/agent/) know nothing of TaskEvent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/agent/child_process.hpp"
#include "desktop/agent/pairing.hpp"
#include "desktop/agent/status.hpp"
#include "desktop/app/messages.hpp"

namespace skyloom {

// The report one pairing line asks for, or nothing when the line is to be skipped. On standard
// error only "error" events count.
std::optional<TaskEvent> parse_pairing_line(std::string_view line, PairingStream stream);

// Read their stream line by line until it ends, a read fails or a line is not valid UTF-8 or
// too long. They send a report per line that asks for one, then PairingOutputEnded, all marked
// with `run`; they never throw.
void read_pairing_events(PipeReader reader, TaskEventSender sender, std::uint64_t run);
void read_pairing_errors(PipeReader reader, TaskEventSender sender, std::uint64_t run);

// Runs the status command and sends exactly one TaskEvent::Status, marked with `agent_run`;
// never throws.
void query_status(std::filesystem::path program, std::filesystem::path data_dir,
                  TaskEventSender sender, std::chrono::milliseconds limit = STATUS_TIME_LIMIT,
                  std::uint64_t agent_run = 0);

}  // namespace skyloom
