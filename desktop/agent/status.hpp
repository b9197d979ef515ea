#pragma once

// The status query: `orvo-cli status --json` run to its end, its first non-blank output line
// read as {"connected": bool}.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace skyloom {

// A status command that has not ended by then is terminated and counts as no answer; without
// a limit a hung command would keep a query pending forever.
inline constexpr std::chrono::milliseconds STATUS_TIME_LIMIT{10'000};

// The answer is one short line. Output past this is not read (the command is ended), and only
// the whole lines before it count, so an over-long first line is no answer.
inline constexpr std::size_t MAX_STATUS_OUTPUT = 64 * 1024;

// The answer in the command's standard output, or nothing.
std::optional<bool> parse_status_output(std::string_view bytes);

// Runs the status command to its end and reads its answer; nothing when there is none. Never
// throws. The command ends with this program, however the program ends.
std::optional<bool> run_status_query(const std::filesystem::path& program,
                                     const std::filesystem::path& data_dir,
                                     std::chrono::milliseconds limit = STATUS_TIME_LIMIT);

}  // namespace skyloom
