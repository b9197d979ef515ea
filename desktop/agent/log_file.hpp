#pragma once

// A file that the agent's log is appended to. One implementation per OS (log_file_posix.cpp,
// log_file_windows.cpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace skyloom {

class LogFile {
  public:
    // Opens `path` for appending, creating it owner-only. What is at the name and is not a plain
    // file with that one name (a link, a file with a second name elsewhere, a FIFO) is removed,
    // never followed nor written through, and a new file takes its place. The error is the OS's
    // code.
    static std::expected<LogFile, int> open(const std::filesystem::path& path);

    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Writes all of `bytes` at the end, or says it could not (a full disk).
    bool append(std::string_view bytes);
    // The size when it was opened.
    std::uintmax_t size_at_open() const { return size_at_open_; }

  private:
    LogFile() = default;
    void close();
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::uintmax_t size_at_open_ = 0;
};

}  // namespace skyloom
