#include <windows.h>

#include <algorithm>
#include <utility>

#include "desktop/agent/log_file.hpp"

namespace skyloom {

namespace {

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it points to.
HANDLE open_plain(const std::filesystem::path& path, DWORD disposition) {
    return ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool is_plain_file(HANDLE handle, std::uintmax_t& size) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return false;
    if (info.nNumberOfLinks != 1 || ::GetFileType(handle) != FILE_TYPE_DISK) return false;
    size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

}  // namespace

std::expected<LogFile, int> LogFile::open(const std::filesystem::path& path) {
    std::uintmax_t size = 0;
    HANDLE handle = open_plain(path, OPEN_ALWAYS);
    if (handle != INVALID_HANDLE_VALUE && !is_plain_file(handle, size)) {
        ::CloseHandle(handle);
        if (!::DeleteFileW(path.c_str()) && !::RemoveDirectoryW(path.c_str()))
            return std::unexpected(static_cast<int>(::GetLastError()));
        handle = open_plain(path, CREATE_NEW);
        if (handle != INVALID_HANDLE_VALUE && !is_plain_file(handle, size)) {
            ::CloseHandle(handle);
            return std::unexpected(ERROR_ALREADY_EXISTS);
        }
    }
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(static_cast<int>(::GetLastError()));
    LogFile file;
    file.handle_ = handle;
    file.size_at_open_ = size;
    return file;
}

LogFile::LogFile(LogFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), size_at_open_(other.size_at_open_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        size_at_open_ = other.size_at_open_;
    }
    return *this;
}

LogFile::~LogFile() {
    close();
}

void LogFile::close() {
    if (handle_) ::CloseHandle(std::exchange(handle_, nullptr));
}

bool LogFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!::WriteFile(handle_, bytes.data(), chunk, &written, nullptr) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace skyloom
