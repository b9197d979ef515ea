#include <windows.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "launcher/disk/folder_tree.hpp"
#include "launcher/package/tar_disk.hpp"
#include "launcher/support/entry_names.hpp"
#include "launcher/support/platform.hpp"

// On Windows the archive library's own disk writer does the work, on whole \\?\ names. Writing
// relative to folder handles would need the native NtCreateFile API (Win32 has no openat), and
// flushing from the writing handle would take FlushFileBuffers per file, which costs as much as
// opening it again; so the caller flushes the finished tree.

namespace orvo {

namespace fs = std::filesystem;

const bool TAR_DISK_FLUSHES = false;

namespace {

struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriterDeleter>;

// Our own checks decide what is written; these stay on in case a check has a gap. libarchive's
// NOABSOLUTEPATHS cannot be added: every entry is rewritten to an absolute path below `dest`.
constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

bool failed(int rc) {
    return rc != ARCHIVE_OK && rc != ARCHIVE_WARN;
}

// A call to the disk writer, and the Win32 error it failed with (0 for none). The writer keeps
// an errno of its own making, which loses the reason: most Win32 errors become EINVAL (a full
// disk as ERROR_HANDLE_DISK_FULL too), a refused write EBADF. The Win32 error itself is still
// where the failing call left it, read before anything else can change it; clearing it first
// keeps an older call's error from being taken for this one's.
template <typename Status>
struct WriterCall {
    Status rc;
    DWORD win32;
};

template <typename Call>
auto call_writer(Call call) -> WriterCall<decltype(call())> {
    ::SetLastError(ERROR_SUCCESS);
    const auto rc = call();
    return {rc, ::GetLastError()};
}

// The disk writer's text says what it did ("Write failed", "Can't create '…'"), the system's
// says why; both are told, as a full disk must not read like a damaged package. An errno of
// zero or below is one of the writer's own refusals, whatever the last Win32 error was.
std::unexpected<ExtractFailure> disk_failure(archive* out, DWORD win32) {
    const char* said = archive_error_string(out);
    std::string text = said ? said : "unknown archive error";
    const int code = archive_errno(out);
    if (code <= 0) return extract_failure(std::move(text));
    const std::error_code cause =
        win32 != ERROR_SUCCESS ? std::error_code(static_cast<int>(win32), std::system_category())
                               : std::error_code(code, std::generic_category());
    const std::string reason = platform::error_text(cause);
    if (text.find(reason) == std::string::npos) text += ": " + reason;
    return std::unexpected(ExtractFailure{.description = std::move(text), .cause = cause});
}

// True when some folder on the way to the entry exists on disk as a symbolic link (any reparse
// point), so writing the entry would follow it.
bool through_link(const fs::path& dest, const std::vector<std::string>& parts) {
    fs::path at = dest;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= platform::from_utf8(parts[i]);
        if (entry_type(at) == fs::file_type::symlink) return true;
    }
    return false;
}

fs::path below(const fs::path& dest, const std::vector<std::string>& parts) {
    fs::path full = dest;
    for (const auto& part : parts) full /= platform::from_utf8(part);
    return full;
}

// A hard link to a symbolic link is one more link with the same text, now at the hard link's
// depth; a text that was harmless where it was written may lead out from there.
bool hardlink_lands_inside(const fs::path& target, std::size_t link_depth) {
    if (entry_type(target) != fs::file_type::symlink) return true;
    std::error_code ec;
    const auto text = fs::read_symlink(target, ec);
    return !ec && link_stays_inside(link_depth, text.generic_string());
}

}  // namespace

struct TarDisk::State {
    fs::path dest;
    Writer out;

    // The folders on the way to an entry that do not exist yet.
    std::expected<void, ExtractFailure> count_new_folders(const std::vector<std::string>& parts,
                                                          const NewFolder& new_folder) const {
        fs::path at = dest;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            at /= platform::from_utf8(parts[i]);
            if (entry_type(at) != fs::file_type::not_found) continue;
            if (auto counted = new_folder(); !counted) return counted;
        }
        return {};
    }

    std::expected<void, ExtractFailure> copy_data(const TarData& data) {
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(data.in, &block, &size, &offset);
            if (rc == ARCHIVE_EOF) return {};
            if (failed(rc)) return std::unexpected(data.read_failure());
            const auto written = call_writer(
                [&] { return archive_write_data_block(out.get(), block, size, offset); });
            if (written.rc < ARCHIVE_OK) return disk_failure(out.get(), written.win32);
        }
    }
};

// As ENOSPC, EDQUOT and EIO on POSIX: no room, no quota left, or a device that fails to read
// or write. A write or read fault or a bad sector says nothing about the package, whose bytes
// were verified whole and are checked again when they are used once more; names that Windows
// would take for a device, where a write could fail for the name's sake, never reach the disk.
// winerror.h of mingw-w64 lacks it; NTFS answers so past a user's quota.
constexpr DWORD DISK_QUOTA_EXCEEDED = 1295;

bool is_disk_trouble(const std::error_code& cause) {
    if (cause.category() == std::generic_category())
        return cause.value() == ENOSPC || cause.value() == EIO;
    if (cause.category() != std::system_category()) return false;
    switch (static_cast<DWORD>(cause.value())) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case DISK_QUOTA_EXCEEDED:
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_CRC:
        case ERROR_IO_DEVICE:
            return true;
        default:
            return false;
    }
}

std::expected<TarDisk, ExtractFailure> TarDisk::open(const fs::path& dest, bool) {
    auto state = std::make_unique<State>();
    state->dest = dest;
    state->out.reset(archive_write_disk_new());
    if (!state->out) return extract_failure("cannot allocate the tar writer");
    archive_write_disk_set_options(state->out.get(), EXTRACT_FLAGS);
    return TarDisk(std::move(state));
}

TarDisk::TarDisk(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarDisk::TarDisk(TarDisk&&) noexcept = default;
TarDisk& TarDisk::operator=(TarDisk&&) noexcept = default;
// Folder permissions and times are applied as the writer is freed, also after a failure.
TarDisk::~TarDisk() = default;

std::expected<bool, ExtractFailure> TarDisk::write(const TarEntry& e, const NewFolder& new_folder,
                                                   const TarData& data) {
    const fs::path& dest = state_->dest;
    if (through_link(dest, e.parts)) return false;
    if (e.link_parts) {
        if (through_link(dest, *e.link_parts)) return false;
        const fs::path target = below(dest, *e.link_parts);
        if (!hardlink_lands_inside(target, e.parts.size() - 1)) return false;
        archive_entry_copy_hardlink_w(e.entry, target.wstring().c_str());
    }
    if (auto counted = state_->count_new_folders(e.parts, new_folder); !counted)
        return std::unexpected(std::move(counted.error()));
    archive_entry_copy_pathname_w(e.entry, below(dest, e.parts).wstring().c_str());
    archive* out = state_->out.get();
    const auto header = call_writer([&] { return archive_write_header(out, e.entry); });
    if (failed(header.rc)) return disk_failure(out, header.win32);
    if (archive_entry_size(e.entry) > 0) {
        if (auto copied = state_->copy_data(data); !copied)
            return std::unexpected(std::move(copied.error()));
    }
    const auto finished = call_writer([&] { return archive_write_finish_entry(out); });
    if (failed(finished.rc)) return disk_failure(out, finished.win32);
    // Without the right to make symbolic links the writer skips them and says nothing: an entry
    // the package holds would be missing from an installation that succeeded.
    if (archive_entry_filetype(e.entry) == AE_IFLNK && !e.link_parts &&
        entry_type(below(dest, e.parts)) != fs::file_type::symlink)
        return std::unexpected(ExtractFailure{
            .description = "Can't create '" + platform::to_utf8_lossy(below(dest, e.parts)) +
                           "': symbolic links cannot be made here",
            .cause = {}});
    return true;
}

std::expected<void, ExtractFailure> TarDisk::close() {
    archive* out = state_->out.get();
    const auto closed = call_writer([&] { return archive_write_close(out); });
    if (failed(closed.rc)) return disk_failure(out, closed.win32);
    return {};
}

}  // namespace orvo
