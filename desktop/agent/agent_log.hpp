#pragma once

// The long-running agent's log: every line of its output with a UTC time stamp, in
// <data folder>/logs/orvo-cli.log, rotated so that it never grows past a few MiB.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "desktop/agent/log_file.hpp"

namespace skyloom {

// The log moves to .1 (and .1 to .2, .2 to .3, the old .3 is gone) before a line would take it
// past this size.
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 1 << 20;
inline constexpr int LOG_OLDER_FILES = 3;
// Of a longer line, this much is written; the rest up to its line end is not kept in memory.
inline constexpr std::size_t MAX_LOG_LINE = 64 * 1024;

// <data folder>/logs/orvo-cli.log
std::filesystem::path agent_log_path();

// Safe to write from several threads. Never throws and never waits for anything but the disk.
class AgentLog {
  public:
    explicit AgentLog(std::filesystem::path path, std::uintmax_t rotate_at = LOG_ROTATE_BYTES);

    // Writes "<time> <stream>: <line>". A line that cannot be written (a full disk, a folder that
    // cannot be made) is dropped and counted; the count goes into the log before the next line
    // that can be written.
    void write_line(std::string_view stream, std::string_view line);
    std::uint64_t dropped() const;

  private:
    bool write(std::string_view bytes);
    bool open();
    void rotate();

    mutable std::mutex mutex_;
    std::filesystem::path path_;
    std::uintmax_t rotate_at_;
    std::optional<LogFile> file_;
    std::uintmax_t size_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t unreported_ = 0;
};

}  // namespace skyloom
