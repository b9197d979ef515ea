#pragma once

// The pairing run's output: one JSON object per line with an `event` key. The readers run as
// background tasks, one per stream, and hand on the lines that matter as plain values.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/agent/child_process.hpp"

namespace skyloom {

enum class PairingStream { Stdout, Stderr };

inline constexpr std::string_view PAIRING_FAILED = "Pairing failed";

// A line longer than this (without its line end) is not one the agent writes; like a line that
// is not UTF-8 it ends the reader, which never holds more than this of a line in memory.
inline constexpr std::size_t MAX_PAIRING_LINE = 64 * 1024;

// Of the last line that is not blank on standard error, this many bytes at most are kept for a
// failure text (cut between two characters).
inline constexpr std::size_t MAX_ERROR_LINE_KEPT = 1024;

struct PairingUrl {
    std::string url;
};
struct PairingDone {};
struct PairingError {
    std::string message;
};
using PairingLine = std::variant<PairingUrl, PairingDone, PairingError>;

// What one line says, or nothing when the line is to be skipped. On standard error only "error"
// events count.
std::optional<PairingLine> read_pairing_line(std::string_view line, PairingStream stream);

// Reads the stream line by line until it ends, a read fails, `on_line` throws or a line is not
// valid UTF-8 or too long, and calls `on_line` for each line that says something. Returns the
// last line that is not blank on standard error (kept as MAX_ERROR_LINE_KEPT says), empty for
// standard output; never throws.
std::string read_pairing_stream(PipeReader& reader, PairingStream stream,
                                const std::function<void(PairingLine)>& on_line);

}  // namespace skyloom
