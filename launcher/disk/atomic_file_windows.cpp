#include <windows.h>

#include <system_error>

#include "launcher/disk/atomic_file_os.hpp"
#include "launcher/disk/sharing_retry_windows.hpp"
#include "launcher/support/platform.hpp"

namespace orvo::atomic_file_os {
namespace fs = std::filesystem;

NativeId process_id() {
    return ::GetCurrentProcessId();
}

std::string last_error() {
    return platform::error_text({static_cast<int>(::GetLastError()), std::system_category()});
}

void HandleCloser::operator()(void* h) const {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

// New files inherit the folder's access rules; there is no mode to carry over.
Created create_new(const fs::path& temp, const fs::path&, Handle& out) {
    HANDLE h = ::CreateFileW(platform::long_path(temp).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_EXISTS ? Created::Exists : Created::Failed;
    out.reset(h);
    return Created::Yes;
}

std::expected<void, std::string> write_and_flush(Handle file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr))
            return std::unexpected(last_error());
        bytes.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file.get())) return std::unexpected(last_error());
    HANDLE h = file.release();
    if (!::CloseHandle(h)) return std::unexpected(last_error());
    return {};
}

void remove_temp(const fs::path& temp) {
    ::DeleteFileW(platform::long_path(temp).c_str());
}

// CREATE_NEW fails on any existing name, a link included, and opens nothing through it.
Created create_exclusive(const fs::path& path, Handle& out) {
    return create_new(path, path, out);
}

namespace {

// The attributes a user or the agent may have set on the file (hidden, say) carry over.
void keep_attributes(const fs::path& temp, const fs::path& target) {
    DWORD existing = ::GetFileAttributesW(platform::long_path(target).c_str());
    if (existing == INVALID_FILE_ATTRIBUTES) return;
    DWORD kept = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE);
    if (kept != 0) ::SetFileAttributesW(platform::long_path(temp).c_str(), kept);
}

}  // namespace

// Written through, so the new name is on the disk when this returns, not only the new bytes.
// The agent or a virus scanner may hold the file open for a moment: see sharing_retry_windows.
std::expected<void, std::string> move_into_place(const fs::path& temp, const fs::path& target) {
    keep_attributes(temp, target);
    const fs::path from = platform::long_path(temp);
    const fs::path to = platform::long_path(target);
    if (!retry_sharing_refusals([&] {
            return ::MoveFileExW(from.c_str(), to.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }))
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> sync_folder(const fs::path&) {
    return {};
}

// Access denied still means the process exists.
bool process_alive(NativeId pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

std::expected<std::string, std::string> read_all(const fs::path& path) {
    HANDLE h = ::CreateFileW(platform::long_path(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    Handle file(h);
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(NOT_REGULAR);
    std::string content;
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return std::unexpected(last_error());
        if (got == 0) return content;
        content.append(buffer, got);
        if (content.size() > MAX_READ_BYTES) return std::unexpected(TOO_LARGE);
    }
}

// The folder's access list rules who may write there; there is no owner to compare.
bool is_other_users_file(const fs::path&) {
    return false;
}

}  // namespace orvo::atomic_file_os
