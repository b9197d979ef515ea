#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/fd_posix.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;

namespace {

// A new folder's name is only on the disk once its parent is flushed; until then a power cut
// may take the folder and everything written into it.
std::error_code flush_parent(const fs::path& folder) {
    const fs::path parent = folder.has_relative_path() ? folder.parent_path() : folder;
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0)
        return std::error_code(errno, std::system_category());
    return {};
}

// One level: created owner-only, or already there as a folder (a link to one counts).
std::error_code make_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return flush_parent(folder);
    const int error = errno;
    std::error_code ec;
    if (error == EEXIST && fs::is_directory(folder, ec)) return {};
    if (ec) return ec;
    return std::error_code(error == EEXIST ? ENOTDIR : error, std::system_category());
}

}  // namespace

void create_private_directories(const fs::path& path, std::error_code& ec) {
    ec.clear();
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path() || part == "." || part == "..") continue;
        ec = make_private_folder(prefix);
        if (ec) return;
    }
}

std::expected<void, std::string> make_folder_ours(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat seen {};
        if (::lstat(folder.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode))
            return std::unexpected(std::string("it is a link"));
        if (error == ENOTDIR) return std::unexpected(std::string("it is not a folder"));
        return std::unexpected(platform::error_text({error, std::system_category()}));
    }
    struct stat info {};
    std::string refusal;
    if (::fstat(fd, &info) != 0) {
        refusal = platform::error_text({errno, std::system_category()});
    } else if (info.st_uid != ::geteuid()) {
        refusal = "it belongs to another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
               ::fchmod(fd, info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
        refusal = "others can write it: " + platform::error_text({errno, std::system_category()});
    }
    ::close(fd);
    if (!refusal.empty()) return std::unexpected(refusal);
    return {};
}

}  // namespace orvo
