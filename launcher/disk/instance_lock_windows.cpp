#include <windows.h>

#include <chrono>
#include <string>
#include <system_error>

#include "launcher/disk/instance_lock.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;
namespace {

// A name that changes at every attempt is someone else's doing: give up after a few.
constexpr int ATTEMPTS = 20;
// The locked byte lies far beyond the content, so that others can still read the file.
constexpr DWORD LOCKED_OFFSET_HIGH = 0x40000000;
constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

std::string error_text(DWORD code) {
    return platform::error_text({static_cast<int>(code), std::system_category()});
}

// A link goes (never what it points at), as does an empty folder; a folder with something in
// it is the user's and is moved aside instead.
void clear_away(const fs::path& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::DeleteFileW(path.c_str());
        return;
    }
    if (::RemoveDirectoryW(path.c_str())) return;
    fs::path aside = path;
    aside += ".moved-" + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    ::MoveFileExW(path.c_str(), aside.c_str(), 0);
}

// Only for people reading the file: nothing depends on what it holds.
void write_pid(HANDLE file) {
    const std::string text = std::to_string(::GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(file))
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

// Win32 gets the \\?\ form, so a data folder past 260 characters can be locked.
InstanceLock InstanceLock::take(const fs::path& path) {
    const fs::path name = platform::long_path(path);
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // No delete sharing: the file cannot be taken away from under its holder.
        HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & NOT_A_FILE)) {
                clear_away(name, attributes);
                continue;
            }
            // A holder that shares no writing (an earlier version of this program) is alive.
            if (code == ERROR_SHARING_VIOLATION)
                return InstanceLock(path, State::HeldElsewhere, {}, -1);
            return InstanceLock(path, State::Failed, error_text(code), -1);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file, &info) || ::GetFileType(file) != FILE_TYPE_DISK ||
            (info.dwFileAttributes & NOT_A_FILE)) {
            ::CloseHandle(file);
            clear_away(name, info.dwFileAttributes);
            continue;
        }
        OVERLAPPED where{};
        where.OffsetHigh = LOCKED_OFFSET_HIGH;
        if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                          &where)) {
            const DWORD code = ::GetLastError();
            ::CloseHandle(file);
            if (code == ERROR_LOCK_VIOLATION)
                return InstanceLock(path, State::HeldElsewhere, {}, -1);
            return InstanceLock(path, State::Failed, error_text(code), -1);
        }
        write_pid(file);
        return InstanceLock(path, State::Held, {}, reinterpret_cast<std::intptr_t>(file));
    }
    return InstanceLock(path, State::Failed, "the lock file keeps being replaced", -1);
}

// Closing the handle ends the lock; the file stays, as no other start can remove it meanwhile.
void InstanceLock::release() {
    if (handle_ == -1) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

}  // namespace orvo
