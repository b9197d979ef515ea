#pragma once

// Windows only. A GUI program's standard error reaches no one on Windows, so the warnings it
// writes there (a lock it could not take, a channel later starts cannot reach) also go to a
// small log in the data folder, where a user or a support person can find them:
// <data folder>\logs\skyloom.log, owner-only, at most WARNING_LOG_LIMIT bytes; when it would
// grow past that it becomes skyloom.log.1 (replacing the one before) and a new one starts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

constexpr std::uint64_t WARNING_LOG_LIMIT = 64 * 1024;
// One line is cut here, so that no single warning can fill the log.
constexpr std::size_t WARNING_LINE_LIMIT = 4096;

// Appends one line (UTF-8, a time stamp in front) to the log of `data_dir`. A link or a file
// with a second hard link at the log's name is not ours and is refused.
std::expected<void, std::string> append_warning_log(const std::filesystem::path& data_dir,
                                                    std::string_view line);

}  // namespace orvo
