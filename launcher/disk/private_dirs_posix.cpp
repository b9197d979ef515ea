#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/fd_posix.hpp"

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

}  // namespace orvo
