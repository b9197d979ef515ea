#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "launcher/disk/own_names.hpp"
#include "launcher/package/partial_file_os.hpp"

namespace orvo::partial_file_os {

namespace fs = std::filesystem;

std::FILE* open_own_file(const fs::path& path, bool create, std::string& why) {
    const int flags =
        O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        why = last_error();
        return nullptr;
    }
    struct stat info {};
    std::FILE* file = nullptr;
    if (::fstat(fd, &info) == 0 && is_own_file(info) && ::fcntl(fd, F_SETFL, 0) == 0)
        file = ::fdopen(fd, create ? "w+b" : "r+b");
    if (file == nullptr) {
        why = last_error();
        ::close(fd);
        return nullptr;
    }
    // Every piece is written through at once: a failed write leaves nothing buffered behind.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// A folder with something in it is moved aside rather than emptied: it may be another user's.
void remove_quietly(const fs::path& path) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) == 0) clear_away(path, found);
}

std::optional<std::uint64_t> seek_to_end(std::FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
    const off_t size = ::ftello(file);
    if (size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

bool cut_to(std::FILE* file, std::uint64_t size) {
    return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
}

bool flush_to_disk(std::FILE* file) {
    return ::fsync(::fileno(file)) == 0;
}

std::string last_error() {
    return std::generic_category().message(errno);
}

}  // namespace orvo::partial_file_os
