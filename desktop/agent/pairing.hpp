#pragma once

// The pairing run's output: one JSON object per line with an `event` key. The two readers run
// as background tasks, one per stream, and turn the lines that matter into TaskEvents.

#include <optional>
#include <string_view>

#include "desktop/agent/child_process.hpp"
#include "desktop/event_queue.hpp"
#include "desktop/messages.hpp"

namespace skyloom {

using TaskEventSender = EventSender<TaskEvent>;

enum class PairingStream { Stdout, Stderr };

inline constexpr std::string_view PAIRING_FAILED = "Pairing failed";

// The report one line asks for, or nothing when the line is to be skipped. On standard error
// only "error" events count.
std::optional<TaskEvent> parse_pairing_line(std::string_view line, PairingStream stream);

// Read their stream line by line until it ends, a read fails or a line is not valid UTF-8.
// They send a report per line that asks for one and none at the end; they never throw.
void read_pairing_events(PipeReader reader, TaskEventSender sender);
void read_pairing_errors(PipeReader reader, TaskEventSender sender);

}  // namespace skyloom
