/*
 * Streams a tar archive from a callback through a libarchive reader into a libarchive disk writer.
 * Each entry header is checked and its names are made absolute below the destination before the
 * writer sees it; refused entries are passed over without an error. The callback's own failure is
 * kept in a Source beside the reader, so that it can be reported in place of libarchive's text.
 * After the last entry the writer is closed, and only then is the rest of the input read to its
 * end.
 */
#include "launcher/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/entry_names.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// Our own checks decide what is written; these stay on in case a check has a gap. libarchive's
// NOABSOLUTEPATHS cannot be added: every entry is rewritten to an absolute path below `dest`.
constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

// libarchive's code for an unclassified error; its header lists the name without defining it.
constexpr int UNCLASSIFIED_ERROR = -1;

// The client data of read_callback: where the pieces come from, and the error that ended them, if
// one did.
struct Source {
    const ReadPiece* read;
    std::optional<std::string> error;
};

// libarchive keeps using the returned buffer until it asks again, which is why a piece must stay
// valid until the next call. A size of 0 tells it that the input has ended, matching the empty
// piece of ReadPiece; -1 reports failure. Exceptions derived from std::exception are turned into
// errors here because they must not pass through C code.
la_ssize_t read_callback(archive* a, void* client, const void** buffer) {
    auto* source = static_cast<Source*>(client);
    try {
        auto piece = (*source->read)();
        if (!piece) {
            source->error = piece.error();
            archive_set_error(a, UNCLASSIFIED_ERROR, "%s", piece.error().c_str());
            return -1;
        }
        *buffer = piece->data();
        return static_cast<la_ssize_t>(piece->size());
    } catch (const std::exception& e) {
        source->error = e.what();
        archive_set_error(a, UNCLASSIFIED_ERROR, "%s", e.what());
        return -1;
    }
}

// The source's message goes first, being the cause of the reader's failure. Callers reporting on
// the writer pass an empty Source to get the writer's own text.
std::string archive_failure(archive* a, const Source& source) {
    if (source.error) return *source.error;
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// A warning lets the extraction go on; every other code but ARCHIVE_OK counts as failure,
// ARCHIVE_EOF included, so callers test for the end first.
bool failed(int rc) {
    return rc != ARCHIVE_OK && rc != ARCHIVE_WARN;
}

// True when some folder on the way to the entry exists on disk as a symbolic link, so writing
// the entry would follow it.
bool through_link(const fs::path& dest, const std::vector<std::string>& parts) {
    fs::path at = dest;
    // The last part is the entry itself and is not looked at: for a/b/c the checks are on `dest`/a
    // and `dest`/a/b. A folder that does not exist yet is no link and passes. Links made by
    // earlier entries of the same archive are seen, since this runs just before each write.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= parts[i];
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

fs::path below(const fs::path& dest, const std::vector<std::string>& parts) {
    fs::path full = dest;
    for (const auto& part : parts) full /= fs::path(part);
    return full;
}

// Windows takes the wide form, so that the path does not go through the process's code page.
void set_pathname(archive_entry* entry, const fs::path& full) {
#ifdef _WIN32
    archive_entry_copy_pathname_w(entry, full.wstring().c_str());
#else
    archive_entry_copy_pathname(entry, full.c_str());
#endif
}

void set_hardlink(archive_entry* entry, const fs::path& full) {
#ifdef _WIN32
    archive_entry_copy_hardlink_w(entry, full.wstring().c_str());
#else
    archive_entry_copy_hardlink(entry, full.c_str());
#endif
}

// The first call gives null when the name cannot be expressed in the current locale; the UTF-8
// form is then tried.
const char* entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name ? name : archive_entry_pathname_utf8(entry);
}

// Checks one entry and rewrites its names below `dest`; false means: do not write it.
bool prepare_entry(archive_entry* entry, const fs::path& dest) {
    const char* name = entry_name(entry);
    auto parts = name ? entry_parts(name) : std::nullopt;
    if (!parts || through_link(dest, *parts)) return false;

    // Hard links are recognised by their target, not by a file type. The target names another
    // entry of the archive, so it gets the same checks as the name and must be rewritten too; left
    // relative, it would be looked up from the working directory.
    if (const char* link = archive_entry_hardlink(entry)) {
        auto target = entry_parts(link);
        if (!target || through_link(dest, *target)) return false;
        set_hardlink(entry, below(dest, *target));
    } else {
        switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
            case AE_IFDIR:
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                // The first argument is the number of folders between `dest` and the link: 2 for
                // a/b/link. The target text itself is written unchanged.
                if (!target || !link_stays_inside(parts->size() - 1, target)) return false;
                break;
            }
            default:
                return false;
        }
    }
    // Comes last, when all checks on the archive's own name are done.
    set_pathname(entry, below(dest, *parts));
    return true;
}

// Each block carries its offset in the file, so gaps in a sparse file are kept. Unlike elsewhere,
// a warning from the writer is a failure here, because it concerns file contents.
std::expected<void, std::string> copy_data(archive* in, archive* out, const Source& source) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        if (failed(rc)) return std::unexpected(archive_failure(in, source));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK)
            return std::unexpected(archive_failure(out, Source{}));
    }
}

std::expected<void, std::string> drain(const ReadPiece& read) {
    for (;;) {
        auto piece = read();
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) return {};
    }
}

std::expected<void, std::string> write_entries(archive* in, archive* out, const fs::path& dest,
                                               const Source& source) {
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (failed(rc)) return std::unexpected(archive_failure(in, source));
        if (!prepare_entry(entry, dest)) continue;  // its data is skipped by the next header
        if (failed(archive_write_header(out, entry)))
            return std::unexpected(archive_failure(out, Source{}));
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(in, out, source); !copied) return copied;
        }
        // Completes this entry before the next header is read, so that a late write error is
        // reported at the entry it belongs to.
        if (failed(archive_write_finish_entry(out)))
            return std::unexpected(archive_failure(out, Source{}));
    }
}

}  // namespace

std::expected<void, std::string> extract_tar(const ReadPiece& read, const fs::path& dest) {
    Reader in(archive_read_new());
    Writer out(archive_write_disk_new());
    if (!in || !out) return std::unexpected("cannot allocate the tar reader");
    Source source{.read = &read};
    // Only the tar format is enabled and no decompression filter, so `read` has to deliver plain
    // tar data.
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), EXTRACT_FLAGS);
    if (failed(archive_read_open(in.get(), &source, nullptr, read_callback, nullptr)))
        return std::unexpected(archive_failure(in.get(), source));

    auto written = write_entries(in.get(), out.get(), dest, source);
    // Folder permissions and times are applied on close, also after a failure.
    int closed = archive_write_close(out.get());
    // The extraction error goes before one from closing, as the earlier of the two.
    if (!written) return written;
    if (failed(closed)) return std::unexpected(archive_failure(out.get(), Source{}));
    return drain(read);
}

}  // namespace orvo
