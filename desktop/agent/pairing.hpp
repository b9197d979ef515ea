#pragma once

// The pairing run's output: one JSON object per line with an `event` key. The two readers run
// as background tasks, one per stream, and turn the lines that matter into TaskEvents.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/agent/child_process.hpp"
#include "desktop/app/event_queue.hpp"
#include "desktop/app/messages.hpp"

namespace skyloom {

using TaskEventSender = EventSender<TaskEvent>;

enum class PairingStream { Stdout, Stderr };

inline constexpr std::string_view PAIRING_FAILED = "Pairing failed";

// A line longer than this (without its line end) is not one the agent writes; like a line that
// is not UTF-8 it ends the reader, which never holds more than this of a line in memory.
inline constexpr std::size_t MAX_PAIRING_LINE = 64 * 1024;

// Of the last line that is not blank on standard error, this many bytes at most are kept for a
// failure text (cut between two characters).
inline constexpr std::size_t MAX_ERROR_LINE_KEPT = 1024;

// The report one line asks for, or nothing when the line is to be skipped. On standard error
// only "error" events count.
std::optional<TaskEvent> parse_pairing_line(std::string_view line, PairingStream stream);

// Read their stream line by line until it ends, a read fails or a line is not valid UTF-8 or
// too long. They send a report per line that asks for one, then PairingOutputEnded, all marked
// with `run`; they never throw.
void read_pairing_events(PipeReader reader, TaskEventSender sender, std::uint64_t run);
void read_pairing_errors(PipeReader reader, TaskEventSender sender, std::uint64_t run);

}  // namespace skyloom
