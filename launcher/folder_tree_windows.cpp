#include <windows.h>

#include <memory>
#include <system_error>

#include "launcher/folder_tree.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

std::string last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message();
}

struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};

}  // namespace

// Windows has no request to start writing without waiting.
void start_flush(const fs::path&) {}

// NTFS journals folder changes itself; only file contents need flushing.
std::expected<void, std::string> flush_to_disk(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) return {};
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE,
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
