#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/disk/instance_lock.hpp"
#include "launcher/support/fd_posix.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;
namespace {

// A name that changes at every attempt is someone else's doing: give up after a few.
constexpr int ATTEMPTS = 20;
// Clearing the name takes a moment; a folder lock held longer is not ours to wait for.
constexpr auto FOLDER_LOCK_PATIENCE = std::chrono::seconds(2);

std::string error_text(int code) {
    return platform::error_text({code, std::system_category()});
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_regular_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// Held while a name is cleared, so that one start never clears away the lock file another start
// has just made there. Where the folder cannot be locked the clearing goes on without it.
Fd lock_folder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto give_up = std::chrono::steady_clock::now() + FOLDER_LOCK_PATIENCE;
    while (dir.get() >= 0 && ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up)
            return Fd();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return dir;
}

// Whatever sits at the name and is no regular file: a link goes (never what it points at), as
// does a FIFO, socket or device (never opened), and an empty folder. A folder with something in
// it is the user's and is moved aside instead.
void clear_away(const fs::path& path) {
    Fd folder = lock_folder(path.parent_path());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    if (::rmdir(path.c_str()) == 0) return;
    fs::path aside = path;
    aside += ".moved-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    ::rename(path.c_str(), aside.c_str());
}

// Only for people reading the file: nothing depends on what it holds.
void write_pid(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

InstanceLock InstanceLock::take(const fs::path& path) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (!is_regular_at(path)) {
            clear_away(path);
            continue;
        }
        Fd file(::open(path.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            const int code = errno;
            if (!is_regular_at(path)) continue;  // replaced since it was looked at
            return InstanceLock(path, State::Failed, error_text(code), -1);
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0)
            return InstanceLock(path, State::Failed, error_text(errno), -1);
        if (!S_ISREG(opened.st_mode)) continue;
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
