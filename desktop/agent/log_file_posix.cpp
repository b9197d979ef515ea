#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "desktop/agent/log_file.hpp"

namespace skyloom {

namespace {

// A plain file with one name, or nothing: O_NOFOLLOW refuses a link at the name, O_NONBLOCK
// keeps a FIFO from holding the open up.
int open_plain(const std::filesystem::path& path, int extra_flags) {
    return ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags,
                  0600);
}

bool is_plain_file(int fd, struct stat& info) {
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
           info.st_uid == ::geteuid();
}

}  // namespace

std::expected<LogFile, int> LogFile::open(const std::filesystem::path& path) {
    struct stat info {};
    int fd = open_plain(path, 0);
    if (fd >= 0 && !is_plain_file(fd, info)) {
        ::close(fd);
        fd = -1;
        errno = EEXIST;
    }
    if (fd < 0 && (errno == ELOOP || errno == EEXIST || errno == ENXIO)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
        fd = open_plain(path, O_EXCL);
        if (fd >= 0 && !is_plain_file(fd, info)) {
            ::close(fd);
            return std::unexpected(EEXIST);
        }
    }
    if (fd < 0) return std::unexpected(errno);
    // Back to blocking writes: a short write would cut a line for no reason.
    ::fcntl(fd, F_SETFL, O_APPEND);
    LogFile file;
    file.fd_ = fd;
    file.size_at_open_ = static_cast<std::uintmax_t>(info.st_size);
    return file;
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_at_open_(other.size_at_open_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_at_open_ = other.size_at_open_;
    }
    return *this;
}

LogFile::~LogFile() {
    close();
}

void LogFile::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool LogFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace skyloom
