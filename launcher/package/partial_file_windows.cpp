#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "launcher/disk/folder_tree.hpp"
#include "launcher/package/partial_file_os.hpp"
#include "launcher/support/platform.hpp"

namespace orvo::partial_file_os {

namespace fs = std::filesystem;

namespace {

std::string win32_error(DWORD code) {
    return platform::error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

// A file that is itself what its name shows: no reparse point (a link or a junction), no folder,
// no second name.
bool is_plain_single_file(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return false;
    constexpr DWORD NOT_PLAIN = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    return (info.dwFileAttributes & NOT_PLAIN) == 0 && info.nNumberOfLinks == 1;
}

}  // namespace

// Opened on the \\?\ form, so a data folder past 260 characters works; the file takes the
// folder's access rules.
std::FILE* open_own_file(const fs::path& path, bool create, std::string& why) {
    HANDLE handle = ::CreateFileW(platform::long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  create ? CREATE_NEW : OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = win32_error(::GetLastError());
        return nullptr;
    }
    if (!is_plain_single_file(handle)) {
        ::CloseHandle(handle);
        why = win32_error(ERROR_FILE_EXISTS);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        why = last_error();
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "r+b");
    if (file == nullptr) {
        why = last_error();
        ::_close(fd);
        return nullptr;
    }
    // Every piece is written through at once: a failed write leaves nothing buffered behind.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

void remove_quietly(const fs::path& path) {
    if (entry_type(path) == fs::file_type::directory) {
        (void)remove_tree(path);
    } else {
        (void)remove_entry(path);
    }
}

std::optional<std::uint64_t> seek_to_end(std::FILE* file) {
    if (::_fseeki64(file, 0, SEEK_END) != 0) return std::nullopt;
    const long long size = ::_ftelli64(file);
    if (size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

bool cut_to(std::FILE* file, std::uint64_t size) {
    return ::_chsize_s(::_fileno(file), static_cast<long long>(size)) == 0;
}

bool flush_to_disk(std::FILE* file) {
    return ::_commit(::_fileno(file)) == 0;
}

std::string last_error() {
    return std::generic_category().message(errno);
}

}  // namespace orvo::partial_file_os
