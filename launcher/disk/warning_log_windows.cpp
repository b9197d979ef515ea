#include <windows.h>

#include <cstdio>
#include <memory>
#include <system_error>

#include "launcher/disk/private_dirs.hpp"
#include "launcher/disk/sharing_retry_windows.hpp"
#include "launcher/disk/warning_log.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string last_error() {
    return platform::error_text({static_cast<int>(::GetLastError()), std::system_category()});
}

// Opened for appending without following a link; what is there must be one plain file of ours.
std::expected<Handle, std::string> open_log(const fs::path& file) {
    HANDLE raw = ::CreateFileW(platform::long_path(file).c_str(), FILE_APPEND_DATA | READ_CONTROL,
                               FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    Handle log(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(log.get(), &info)) return std::unexpected(last_error());
    if (::GetFileType(log.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        info.nNumberOfLinks != 1)
        return std::unexpected("the log is not a plain file of this program's");
    return log;
}

std::uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::string stamped(std::string_view line) {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ ", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    std::string text = stamp;
    text += line.substr(0, WARNING_LINE_LIMIT);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text += "\r\n";
    return text;
}

}  // namespace

std::expected<void, std::string> append_warning_log(const fs::path& data_dir,
                                                    std::string_view line) {
    const fs::path folder = data_dir / "logs";
    std::error_code ec;
    create_private_directories(folder, ec);
    if (ec) return std::unexpected(platform::error_text(ec));
    const fs::path file = folder / "skyloom.log";
    const std::string text = stamped(line);
    auto log = open_log(file);
    if (!log) return std::unexpected(log.error());
    if (size_of(log->get()) + text.size() > WARNING_LOG_LIMIT) {
        log->reset();
        const fs::path older = folder / "skyloom.log.1";
        const fs::path from = platform::long_path(file);
        const fs::path to = platform::long_path(older);
        // Someone reading a log holds it open for a moment.
        if (!retry_sharing_refusals([&] {
                return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
            }))
            return std::unexpected(last_error());
        log = open_log(file);
        if (!log) return std::unexpected(log.error());
    }
    DWORD written = 0;
    if (!::WriteFile(log->get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size())
        return std::unexpected(last_error());
    return {};
}

}  // namespace orvo
