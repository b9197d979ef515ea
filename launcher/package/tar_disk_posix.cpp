#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "launcher/disk/flush_pool.hpp"
#include "launcher/package/tar_disk.hpp"
#include "launcher/support/entry_names.hpp"
#include "launcher/support/fd_posix.hpp"
#include "launcher/support/platform.hpp"

// Every entry is made relative to open descriptors of the folders on its way, each opened
// without following a link, from the destination down. No name is ever resolved from "/", and
// the folders of one entry are opened once and kept for the next one, which usually shares them.

namespace orvo {

namespace fs = std::filesystem;

const bool TAR_DISK_FLUSHES = true;

namespace {

using Outcome = std::expected<void, ExtractFailure>;

// Folders the package did not name itself get the mode tar gives them, whatever the umask.
constexpr mode_t MADE_FOLDER_MODE = 0755;

// Past this many files, small ones on average, the rest (files and folders) are not flushed one
// by one: a single syncfs of the file system at the end waits for them all at once. Measured
// with bench/install.sh (ext4, 3 pinned cores, medians of 3 rounds): 20,000 files of 4 KiB took
// 1.85-2.31 s flushed one by one on four threads and 0.75-0.78 s with one syncfs, against
// 0.78-0.86 s for the shell stream with one syncfs. For large files a flush per file stays:
// syncfs waits for every dirty page of the file system, other programs' too, and measured no
// faster (128 MiB in 58 files: 0.19-0.22 s per file, 0.27-0.44 s with syncfs; 1 GiB in 485
// files: 1.89-2.58 s against 1.96-2.22 s, within the noise).
constexpr std::size_t FILES_FLUSHED_ONE_BY_ONE = 256;
constexpr std::uint64_t SMALL_FILE_BYTES = 64 * 1024;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The text names what was done and, after it, the system's reason, whose code is the cause.
std::unexpected<ExtractFailure> disk_failure(std::string text, std::error_code cause) {
    text += ": " + platform::error_text(cause);
    return std::unexpected(ExtractFailure{.description = std::move(text), .cause = cause});
}

struct Folder {
    std::string name;
    Fd fd;
};

struct FolderTimes {
    std::vector<std::string> parts;
    timespec times[2];
};

void entry_times(archive_entry* entry, timespec times[2]) {
    times[0] = {.tv_sec = 0, .tv_nsec = UTIME_OMIT};
    times[1] = {.tv_sec = 0, .tv_nsec = UTIME_OMIT};
    if (archive_entry_atime_is_set(entry))
        times[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
    if (archive_entry_mtime_is_set(entry))
        times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

enum class Opened { Folder, Link, Missing };

struct OpenedFolder {
    Opened kind;
    Fd fd;
};

// The folder `name` in `parent` without following a link. Something else there, a file for
// instance, is reported as missing once it is removed, so that a folder takes its place.
std::expected<OpenedFolder, std::error_code> open_folder(int parent, const std::string& name,
                                                         bool replace_other) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return OpenedFolder{Opened::Folder, Fd(fd)};
    if (errno == ENOENT) return OpenedFolder{Opened::Missing, Fd()};
    if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(last_error());
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_error());
    if (S_ISLNK(info.st_mode)) return OpenedFolder{Opened::Link, Fd()};
    if (!replace_other) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (::unlinkat(parent, name.c_str(), 0) != 0) return std::unexpected(last_error());
    return OpenedFolder{Opened::Missing, Fd()};
}

// Makes room for a new entry at `name`: what a later entry of the same name replaces.
std::error_code clear_name(int parent, const std::string& name) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    const int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
    return ::unlinkat(parent, name.c_str(), flags) == 0 ? std::error_code() : last_error();
}

// Runs `make` once more after clearing the name when something was there already.
template <typename Make>
std::error_code make_replacing(int parent, const std::string& name, Make make) {
    if (make() == 0) return {};
    if (errno != EEXIST) return last_error();
    if (auto cleared = clear_name(parent, name)) return cleared;
    return make() == 0 ? std::error_code() : last_error();
}

}  // namespace

struct TarDisk::State {
    fs::path dest;
    std::vector<Folder> chain;  // the destination, then the folders of the last entry's way
    std::optional<FlushPool> pool;
    std::size_t files = 0;
    std::uint64_t file_bytes = 0;
    bool syncfs_at_end = false;
    std::vector<FolderTimes> folder_times;

    // The first `count` parts of an entry's name (all by default) below the destination.
    std::unexpected<ExtractFailure> cannot_create(const std::vector<std::string>& parts,
                                                  std::error_code cause,
                                                  std::size_t count = SIZE_MAX) const {
        fs::path full = dest;
        for (std::size_t i = 0; i < parts.size() && i < count; ++i)
            full /= platform::from_utf8(parts[i]);
        return disk_failure("Can't create '" + platform::to_utf8_lossy(full) + "'", cause);
    }

    // A file or folder that is written: flushed from this descriptor, or closed.
    void done_with(Fd fd) {
        if (pool && !syncfs_at_end) pool->push(std::move(fd));
    }

    void leave_folders_from(std::size_t keep) {
        while (chain.size() > keep) {
            done_with(std::move(chain.back().fd));
            chain.pop_back();
        }
    }

    // The folder `parts[at]` below the chain's last, made when missing; false for a link.
    std::expected<bool, ExtractFailure> enter(const std::vector<std::string>& parts, std::size_t at,
                                              const NewFolder* new_folder) {
        const std::size_t way = at + 1;
        const int parent = chain.back().fd.get();
        auto opened = open_folder(parent, parts[at], true);
        if (!opened) return cannot_create(parts, opened.error(), way);
        if (opened->kind == Opened::Link) return false;
        if (opened->kind == Opened::Missing) {
            if (new_folder) {
                if (auto counted = (*new_folder)(); !counted)
                    return std::unexpected(std::move(counted.error()));
            }
            if (::mkdirat(parent, parts[at].c_str(), MADE_FOLDER_MODE) != 0 && errno != EEXIST)
                return cannot_create(parts, last_error(), way);
            opened = open_folder(parent, parts[at], false);
            if (!opened) return cannot_create(parts, opened.error(), way);
            if (opened->kind != Opened::Folder)
                return cannot_create(parts, std::make_error_code(std::errc::not_a_directory), way);
            if (::fchmod(opened->fd.get(), MADE_FOLDER_MODE) != 0)
                return cannot_create(parts, last_error(), way);
        }
        chain.push_back({parts[at], std::move(opened->fd)});
        return true;
    }

    // Opens the folders on the way to the entry `parts`, keeping those it shares with the last
    // one; false when one of them is a symbolic link.
    std::expected<bool, ExtractFailure> enter_parents(const std::vector<std::string>& parts,
                                                      const NewFolder& new_folder) {
        std::size_t keep = 1;
        while (keep < chain.size() && keep < parts.size() && chain[keep].name == parts[keep - 1])
            ++keep;
        leave_folders_from(keep);
        for (std::size_t at = keep - 1; at + 1 < parts.size(); ++at) {
            auto entered = enter(parts, at, &new_folder);
            if (!entered || !*entered) return entered;
        }
        return true;
    }

    // The folder holding a hard link's target, opened from the destination; nothing is made.
    // Nullopt when a folder on the way is a symbolic link.
    std::expected<std::optional<Fd>, ExtractFailure> target_folder(
        const std::vector<std::string>& target) const {
        Fd at;
        int parent = chain.front().fd.get();
        for (std::size_t i = 0; i + 1 < target.size(); ++i) {
            auto opened = open_folder(parent, target[i], false);
            if (!opened) return cannot_create(target, opened.error());
            if (opened->kind == Opened::Link) return std::nullopt;
            if (opened->kind == Opened::Missing)
                return cannot_create(target,
                                     std::make_error_code(std::errc::no_such_file_or_directory));
            at = std::move(opened->fd);
            parent = at.get();
        }
        if (at.get() < 0) {
            const int fd = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return cannot_create(target, last_error());
            at = Fd(fd);
        }
        return std::optional<Fd>(std::move(at));
    }

    // Whether the hard link `e` to the target in folder `from` may be made.
    std::expected<bool, ExtractFailure> hardlink_allowed(const TarEntry& e, int from) const {
        const auto& target = *e.link_parts;
        // A hard link to a symbolic link is one more link with the same text, now at the hard
        // link's depth; a text that was harmless where it was written may lead out from there.
        struct stat info {};
        if (::fstatat(from, target.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return cannot_create(e.parts, last_error());
        if (S_ISLNK(info.st_mode)) {
            char text[PATH_MAX];
            const ssize_t n = ::readlinkat(from, target.back().c_str(), text, sizeof text);
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof text ||
                !link_stays_inside(e.parts.size() - 1,
                                   std::string_view(text, static_cast<std::size_t>(n))))
                return false;
        }
        return true;
    }

    std::expected<bool, ExtractFailure> write_hardlink(const TarEntry& e, int from) {
        const auto& target = *e.link_parts;
        const int parent = chain.back().fd.get();
        const std::string& name = e.parts.back();
        if (auto ec = make_replacing(parent, name, [&] {
                return ::linkat(from, target.back().c_str(), parent, name.c_str(), 0);
            }))
            return cannot_create(e.parts, ec);
        return true;
    }

    std::expected<bool, ExtractFailure> write_symlink(const TarEntry& e) {
        const int parent = chain.back().fd.get();
        const std::string& name = e.parts.back();
        const char* text = archive_entry_symlink(e.entry);
        if (auto ec = make_replacing(parent, name,
                                     [&] { return ::symlinkat(text, parent, name.c_str()); }))
            return cannot_create(e.parts, ec);
        timespec times[2];
        entry_times(e.entry, times);
        (void)::utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return true;
    }

    // A folder the package names: its mode now, its times once nothing more is written into it.
    std::expected<bool, ExtractFailure> write_folder(const TarEntry& e) {
        auto entered = enter(e.parts, e.parts.size() - 1, nullptr);
        if (!entered || !*entered) return entered;
        const auto mode = static_cast<mode_t>(archive_entry_perm(e.entry));
        if (::fchmod(chain.back().fd.get(), mode) != 0) return cannot_create(e.parts, last_error());
        FolderTimes times{.parts = e.parts, .times = {}};
        entry_times(e.entry, times.times);
        folder_times.push_back(std::move(times));
        return true;
    }

    Outcome copy_data(int fd, const TarData& data) {
        la_int64_t at = 0;
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(data.in, &block, &size, &offset);
            if (rc == ARCHIVE_EOF) return {};
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(data.read_failure());
            // A sparse file's holes stay holes.
            if (offset != at && ::lseek(fd, offset, SEEK_SET) < 0)
                return disk_failure("Seek failed", last_error());
            at = offset + static_cast<la_int64_t>(size);
            const auto* bytes = static_cast<const char*>(block);
            while (size > 0) {
                const ssize_t n = ::write(fd, bytes, size);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    return disk_failure(
                        "Write failed",
                        n < 0 ? last_error() : std::make_error_code(std::errc::no_space_on_device));
                bytes += n;
                size -= static_cast<std::size_t>(n);
            }
        }
    }

    std::expected<bool, ExtractFailure> write_file(const TarEntry& e, const TarData& data) {
        const int parent = chain.back().fd.get();
        const std::string& name = e.parts.back();
        int fd = -1;
        if (auto ec = make_replacing(parent, name, [&] {
                fd = ::openat(parent, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                return fd < 0 ? -1 : 0;
            }))
            return cannot_create(e.parts, ec);
        Fd file(fd);
        const la_int64_t size = archive_entry_size(e.entry);
        if (size > 0) {
            if (auto copied = copy_data(file.get(), data); !copied)
                return std::unexpected(std::move(copied.error()));
            // A hole at the end has no block to mark it.
            if (::ftruncate(file.get(), size) != 0)
                return disk_failure("Write failed", last_error());
        }
        const auto mode = static_cast<mode_t>(archive_entry_perm(e.entry));
        timespec times[2];
        entry_times(e.entry, times);
        if (::fchmod(file.get(), mode) != 0 || ::futimens(file.get(), times) != 0)
            return cannot_create(e.parts, last_error());
#ifdef SYNC_FILE_RANGE_WRITE
        // The write-back starts now, so the flush later finds it under way.
        if (pool && !syncfs_at_end)
            (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        ++files;
        if (size > 0) file_bytes += static_cast<std::uint64_t>(size);
        if (pool && !syncfs_at_end && files > FILES_FLUSHED_ONE_BY_ONE &&
            file_bytes / files < SMALL_FILE_BYTES)
            syncfs_at_end = true;
        done_with(std::move(file));
        return true;
    }

    // Times of the folders the package names, once nothing more is written into them. These
    // stay out of the flush: a lost folder time after a crash harms no one.
    void set_folder_times() {
        for (const auto& folder : folder_times) {
            Fd at;
            int parent = chain.front().fd.get();
            bool found = true;
            for (const auto& part : folder.parts) {
                auto opened = open_folder(parent, part, false);
                if (!opened || opened->kind != Opened::Folder) {
                    found = false;
                    break;
                }
                at = std::move(opened->fd);
                parent = at.get();
            }
            if (found) (void)::futimens(at.get(), folder.times);
        }
        folder_times.clear();
    }
};

bool is_disk_trouble(const std::error_code& cause) {
    if (cause.category() != std::generic_category()) return false;
    return cause.value() == ENOSPC || cause.value() == EIO || cause.value() == EDQUOT;
}

std::expected<TarDisk, ExtractFailure> TarDisk::open(const fs::path& dest, bool flush) {
    const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return disk_failure("Can't open '" + platform::to_utf8_lossy(dest) + "'", last_error());
    auto state = std::make_unique<State>();
    state->dest = dest;
    state->chain.push_back({"", Fd(fd)});
    if (flush) state->pool.emplace();
    return TarDisk(std::move(state));
}

TarDisk::TarDisk(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarDisk::TarDisk(TarDisk&&) noexcept = default;
TarDisk& TarDisk::operator=(TarDisk&&) noexcept = default;
TarDisk::~TarDisk() = default;

std::expected<bool, ExtractFailure> TarDisk::write(const TarEntry& entry,
                                                   const NewFolder& new_folder,
                                                   const TarData& data) {
    Fd link_from;
    if (entry.link_parts) {
        // Checked before any folder is made for it: a refused link leaves nothing behind.
        auto target = state_->target_folder(*entry.link_parts);
        if (!target) return std::unexpected(std::move(target.error()));
        if (!*target) return false;
        link_from = std::move(**target);
        auto allowed = state_->hardlink_allowed(entry, link_from.get());
        if (!allowed || !*allowed) return allowed;
    }
    auto parents = state_->enter_parents(entry.parts, new_folder);
    if (!parents || !*parents) return parents;
    if (entry.link_parts) return state_->write_hardlink(entry, link_from.get());
    switch (archive_entry_filetype(entry.entry)) {
        case AE_IFDIR:
            return state_->write_folder(entry);
        case AE_IFLNK:
            return state_->write_symlink(entry);
        default:
            return state_->write_file(entry, data);
    }
}

std::expected<void, ExtractFailure> TarDisk::close() {
    State& state = *state_;
    state.set_folder_times();
    state.leave_folders_from(1);
    std::error_code flushed;
    if (state.pool) {
        // The destination's own entries are flushed by syncfs when it runs.
        if (!state.syncfs_at_end) state.leave_folders_from(0);
        flushed = state.pool->finish();
        state.pool.reset();
        if (!flushed && state.syncfs_at_end && ::syncfs(state.chain.front().fd.get()) != 0)
            flushed = last_error();
    }
    state.chain.clear();
    if (flushed)
        return std::unexpected(
            ExtractFailure{.description = platform::error_text(flushed), .cause = flushed});
    return {};
}

}  // namespace orvo
