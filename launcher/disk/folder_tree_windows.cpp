#include <windows.h>

#include <memory>
#include <system_error>

#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/sharing_retry_windows.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

std::error_code last_error_code() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::string last_error() {
    return platform::error_text(last_error_code());
}

struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};

struct FindCloser {
    void operator()(HANDLE h) const { ::FindClose(h); }
};

std::wstring long_form(const fs::path& path) {
    return platform::long_path(path).native();
}

// Junctions and other reparse points count as links: none of them is followed.
fs::file_type type_of(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
    return fs::file_type::regular;
}

bool is_not_found(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const fs::path& folder) {
    const std::wstring pattern = long_form(folder) + L"\\*";
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_code());
    std::unique_ptr<void, FindCloser> search(h);
    std::vector<FolderEntry> found;
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        found.push_back({folder / name, type_of(data.dwFileAttributes)});
    } while (::FindNextFileW(search.get(), &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(last_error_code());
    return found;
}

fs::file_type entry_type(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return type_of(attributes);
    return is_not_found(::GetLastError()) ? fs::file_type::not_found : fs::file_type::none;
}

std::error_code remove_entry(const fs::path& path) {
    const std::wstring name = long_form(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_code();
    // A folder link goes as a folder does, without touching what it points at.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return ::RemoveDirectoryW(name.c_str()) ? std::error_code() : last_error_code();
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    return ::DeleteFileW(name.c_str()) ? std::error_code() : last_error_code();
}

// NTFS refuses to rename a folder while a file inside is open, which a virus scanner does to a
// freshly unpacked agent: retried as the file replacements are.
std::error_code rename_entry(const fs::path& from, const fs::path& to) {
    const std::wstring source = long_form(from);
    const std::wstring destination = long_form(to);
    const bool moved = retry_sharing_refusals(
        [&] { return ::MoveFileExW(source.c_str(), destination.c_str(), 0) != 0; });
    return moved ? std::error_code() : last_error_code();
}

std::expected<bool, std::error_code> create_folder(const fs::path& path) {
    if (::CreateDirectoryW(long_form(path).c_str(), nullptr)) return true;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected(last_error_code());
}

// The access list of a folder the program made lets in the user alone (private_dirs.hpp).
std::expected<void, std::string> check_own_folder(const fs::path& path) {
    const std::string name = platform::to_utf8_lossy(path);
    switch (entry_type(path)) {
        case fs::file_type::directory:
            return {};
        case fs::file_type::symlink:
            return std::unexpected(name + " is a link, not a folder");
        case fs::file_type::none:
            return std::unexpected(last_error());
        default:
            return std::unexpected(name + " is not a folder");
    }
}

void open_up_folder(const fs::path&) {}

// Opened for deletion with no sharing: that fails while the program runs (its image is mapped)
// or anything holds it open, before anything is deleted. Once open, nothing can start it until
// the handle closes and the file goes.
std::expected<void, std::string> remove_program_file(const fs::path& path) {
    HANDLE h = ::CreateFileW(long_form(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (is_not_found(::GetLastError())) return {};
        return std::unexpected(last_error());
    }
    std::unique_ptr<void, HandleCloser> file(h);
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition))
        return std::unexpected(last_error());
    return {};
}

// NTFS journals folder changes itself; only file contents need flushing.
std::expected<void, std::string> flush_to_disk(const fs::path& path) {
    const std::wstring name = long_form(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::unique_ptr<void, HandleCloser> file(h);
    if (!::FlushFileBuffers(file.get())) return std::unexpected(last_error());
    return {};
}

// Windows has no atomic swap of two folders.
bool exchange_paths(const fs::path&, const fs::path&) {
    return false;
}

}  // namespace orvo
