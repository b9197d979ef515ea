#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "launcher/disk/instance_lock.hpp"
#include "launcher/disk/own_names.hpp"
#include "launcher/support/fd_posix.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;
namespace {

// A name that changes at every attempt is someone else's doing: give up after a few.
constexpr int ATTEMPTS = 20;

std::string error_text(int code) {
    return platform::error_text({code, std::system_category()});
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Open for reading only, a file this user cannot write can still tell whether someone holds it.
bool held_elsewhere(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return false;
    struct stat opened {};
    return ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
           ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Only for people reading the file: nothing depends on what it holds.
void write_pid(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

InstanceLock InstanceLock::take(const fs::path& path) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // Every lock file of ours is this user's own, with one name: anything else at the name
        // (a folder, a link soft or hard, a FIFO, another user's or root's file) holds no lock
        // of ours.
        struct stat found {};
        if (::lstat(path.c_str(), &found) == 0 && !is_own_file(found)) {
            clear_away(path, found);
            continue;
        }
        Fd file(::open(path.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            const int code = errno;
            if (::lstat(path.c_str(), &found) != 0) continue;  // gone since it was looked at
            // A file of this user's that it may not write (0444, 0000) is no lock it holds now.
            if ((code == EACCES || code == EPERM) && S_ISREG(found.st_mode)) {
                if (held_elsewhere(path)) return InstanceLock(path, State::HeldElsewhere, {}, -1);
                clear_away(path, found);
                continue;
            }
            if (!is_own_file(found)) continue;  // replaced since it was looked at
            return InstanceLock(path, State::Failed, error_text(code), -1);
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0)
            return InstanceLock(path, State::Failed, error_text(errno), -1);
        if (!is_own_file(opened)) continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code == EWOULDBLOCK) return InstanceLock(path, State::HeldElsewhere, {}, -1);
            if (code == EINTR) continue;
            return InstanceLock(path, State::Failed, error_text(code), -1);
        }
        // A file removed since it was opened locks nothing anyone else would look at.
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !same_file(named, opened)) continue;
        if ((opened.st_mode & 07777) != 0600) ::fchmod(file.get(), 0600);
        write_pid(file.get());
        return InstanceLock(path, State::Held, {}, file.release());
    }
    return InstanceLock(path, State::Failed, "the lock file keeps being replaced", -1);
}

void InstanceLock::release() {
    if (handle_ < 0) return;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    // Removed only while it is still this lock's file: someone may have put another in its place.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_file(held, named))
        ::unlink(path_.c_str());
    ::close(fd);
}

}  // namespace orvo
