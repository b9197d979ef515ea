/*
 * Implements the POSIX side of the folder operations that tree removal and flushing are built
 * from, as thin wrappers over system calls. Paths are examined with lstat or symlink_status, so a
 * link is judged as itself and not by its target. Calls report failure through errno, which is
 * turned into an error code or text before another call can change it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "launcher/disk/folder_tree.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const fs::path& folder) {
    std::vector<FolderEntry> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        // One entry whose type cannot be read doesn't fail the listing: it comes back as none,
        // which remove_tree() treats like a file and flush_tree() passes over.
        found.push_back({it->path(), type_ec ? fs::file_type::none : type});
    }
    if (ec) return std::unexpected(ec);
    return found;
}

fs::file_type entry_type(const fs::path& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    // A missing path may set ec as well, yet must stay not_found, the answer free_name() loops
    // for.
    return ec && type != fs::file_type::not_found ? fs::file_type::none : type;
}

std::error_code remove_entry(const fs::path& path) {
    // std::remove takes a folder only when it is empty, so remove_tree() empties each one first.
    return std::remove(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

// Owner-only whatever the umask: the owner must be able to fill it.
std::expected<bool, std::error_code> create_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(last_error());
    }
    // mkdir's mode is cut by the umask: under 0277, 0700 would come out as 0500.
    if (::chmod(path.c_str(), 0700) != 0) {
        // Taken before rmdir, which may set errno itself.
        const auto error = last_error();
        ::rmdir(path.c_str());
        return std::unexpected(error);
    }
    return true;
}

std::expected<void, std::string> check_own_folder(const fs::path& path) {
    const std::string name = platform::to_utf8_lossy(path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_error().message());
    if (S_ISLNK(info.st_mode)) return std::unexpected(name + " is a link, not a folder");
    if (!S_ISDIR(info.st_mode)) return std::unexpected(name + " is not a folder");
    if (info.st_uid != ::geteuid()) return std::unexpected(name + " belongs to another user");
    // Only the write bits of group and others go: 0775 becomes 0755, and 0777 also becomes 0755.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        ::chmod(path.c_str(), info.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(name + ": " + last_error().message());
    return {};
}

void open_up_folder(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return;
    // Adds the owner's bits and keeps the rest, so 0555 becomes 0755. A failed chmod is not
    // reported here; the caller meets it when it lists or removes.
    if ((info.st_mode & S_IRWXU) != S_IRWXU)
        ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
}

// A running program's file can go: the process keeps what it mapped.
std::expected<void, std::string> remove_program_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(platform::error_text(last_error()));
}

std::expected<void, std::string> flush_to_disk(const fs::path& path) {
    // Read-only because a folder cannot be opened for writing, and fsync needs no more. With
    // O_NOFOLLOW a link at the path is an error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(platform::error_text(last_error()));
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(platform::error_text({error, std::system_category()}));
    return {};
}

bool exchange_paths(const fs::path& a, const fs::path& b) {
#ifdef RENAME_EXCHANGE
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

}  // namespace orvo
