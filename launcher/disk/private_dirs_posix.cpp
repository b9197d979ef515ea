#include <sys/stat.h>

#include <cerrno>

#include "launcher/disk/private_dirs.hpp"

namespace orvo {
namespace fs = std::filesystem;

namespace {

// One level: created owner-only, or already there as a folder (a link to one counts).
std::error_code make_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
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
