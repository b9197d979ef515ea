#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "launcher/disk/own_names.hpp"

namespace orvo {
namespace fs = std::filesystem;
namespace {

// Clearing the name takes a moment; a folder lock held longer is not ours to wait for.
constexpr auto FOLDER_LOCK_PATIENCE = std::chrono::seconds(2);

class FolderLock {
  public:
    // Where the folder cannot be locked the clearing goes on without it.
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        const auto give_up = std::chrono::steady_clock::now() + FOLDER_LOCK_PATIENCE;
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= give_up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    int fd_;
};

}  // namespace

bool is_own_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
}

void clear_away(const fs::path& path, const struct stat& found) {
    FolderLock folder(path.parent_path());
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != found.st_dev ||
        now.st_ino != found.st_ino || (now.st_mode & S_IFMT) != (found.st_mode & S_IFMT))
        return;
    if (!S_ISDIR(now.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    if (::rmdir(path.c_str()) == 0) return;
    fs::path aside = path;
    aside += ".moved-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    ::rename(path.c_str(), aside.c_str());
}

}  // namespace orvo
