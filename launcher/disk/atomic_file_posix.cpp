#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "launcher/disk/atomic_file_os.hpp"
#include "launcher/disk/own_names.hpp"
#include "launcher/support/platform.hpp"

namespace orvo::atomic_file_os {
namespace fs = std::filesystem;

NativeId process_id() {
    return ::getpid();
}

std::string last_error() {
    return platform::error_text({errno, std::system_category()});
}

// The file may hold a secret (the agent's token), and so may its temporary: that is created
// owner-only, or with the bits of the file it replaces, never more readable for a moment. The
// umask may narrow a replaced file's bits at creation; they are restored before any byte lands.
Created create_new(const fs::path& temp, const fs::path& model, Handle& out) {
    // Only bits of a file of the user's own count: never those of what a link points at.
    struct stat existing {};
    const bool replacing =
        !model.empty() && ::lstat(model.c_str(), &existing) == 0 && is_own_file(existing);
    const mode_t mode = replacing ? existing.st_mode & 07777 : 0600;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
    out = Fd(fd);
    if (replacing && ::fchmod(fd, mode) != 0) {
        const int error = errno;
        out = Fd();
        ::unlink(temp.c_str());
        errno = error;
        return Created::Failed;
    }
    return Created::Yes;
}

std::expected<void, std::string> write_and_flush(Handle file, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(file.get()) != 0) return std::unexpected(last_error());
    if (::close(file.release()) != 0) return std::unexpected(last_error());
    return {};
}

void remove_temp(const fs::path& temp) {
    ::unlink(temp.c_str());
}

// O_EXCL fails on any existing name, a dangling link included; the mode is set after the open
// because the umask may have narrowed it, and nothing is written before it holds.
Created create_exclusive(const fs::path& path, Handle& out) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
    out = Fd(fd);
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        out = Fd();
        ::unlink(path.c_str());
        errno = error;
        return Created::Failed;
    }
    return Created::Yes;
}

std::expected<void, std::string> move_into_place(const fs::path& temp, const fs::path& target) {
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return std::unexpected(platform::error_text(ec));
    return {};
}

// Makes the rename itself durable. A failure leaves a complete file at the name, old or new,
// but the new one may not survive a power cut, so the write does not count as done.
std::expected<void, std::string> sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return std::unexpected(last_error());
    return {};
}

// Access denied still means the process exists.
bool process_alive(NativeId pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

const std::string NOT_OWN = "the file belongs to another user";

std::expected<void, std::string> check_regular(const struct stat& info) {
    if (S_ISDIR(info.st_mode))
        return std::unexpected(platform::error_text({EISDIR, std::system_category()}));
    if (!S_ISREG(info.st_mode)) return std::unexpected(NOT_REGULAR);
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_READ_BYTES)
        return std::unexpected(TOO_LARGE);
    return {};
}

}  // namespace

// Opening a FIFO would wait for a writer and opening a device may act on it, so only what is a
// regular file before and after the open is read; non-blocking in case it was swapped between.
// Through a link only to a file of the user's own: another user's file is never read in.
std::expected<std::string, std::string> read_all(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    if (auto regular = check_regular(info); !regular) return std::unexpected(regular.error());
    if (info.st_uid != ::geteuid()) return std::unexpected(NOT_OWN);
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return std::unexpected(last_error());
    if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
    if (auto regular = check_regular(info); !regular) return std::unexpected(regular.error());
    if (info.st_uid != ::geteuid()) return std::unexpected(NOT_OWN);
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        // The file may grow while it is read.
        if (content.size() > MAX_READ_BYTES) return std::unexpected(TOO_LARGE);
    }
}

bool is_other_users_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid != ::geteuid();
}

}  // namespace orvo::atomic_file_os
