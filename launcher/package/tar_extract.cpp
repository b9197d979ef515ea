#include "launcher/package/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/disk/folder_tree.hpp"
#include "launcher/support/entry_names.hpp"
#include "launcher/support/platform.hpp"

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

struct Budget {
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
};

struct Source {
    const ReadPiece* read;
    std::optional<std::string> error;
};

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

std::string archive_failure(archive* a, const Source& source) {
    if (source.error) return *source.error;
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

using Outcome = std::expected<void, ExtractFailure>;

std::unexpected<ExtractFailure> fail(std::string description) {
    return std::unexpected(ExtractFailure{.description = std::move(description), .cause = {}});
}

// The disk writer's text says what it did ("Write failed", "Can't create '…'"), the errno it
// keeps says why; both are told, as a full disk must not read like a damaged package.
std::unexpected<ExtractFailure> disk_failure(archive* out) {
    std::string text = archive_failure(out, Source{});
    const int code = archive_errno(out);
    if (code <= 0) return fail(std::move(text));
    const std::error_code cause(code, std::generic_category());
    const std::string reason = platform::error_text(cause);
    if (text.find(reason) == std::string::npos) text += ": " + reason;
    return std::unexpected(ExtractFailure{.description = std::move(text), .cause = cause});
}

bool failed(int rc) {
    return rc != ARCHIVE_OK && rc != ARCHIVE_WARN;
}

// True when some folder on the way to the entry exists on disk as a symbolic link, so writing
// the entry would follow it.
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

const char* entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name ? name : archive_entry_pathname_utf8(entry);
}

// A hard link to a symbolic link is one more link with the same text, now at the hard link's
// depth; a text that was harmless where it was written may lead out from there.
bool hardlink_lands_inside(const fs::path& target, std::size_t link_depth) {
    if (entry_type(target) != fs::file_type::symlink) return true;
    std::error_code ec;
    const auto text = fs::read_symlink(target, ec);
    return !ec && link_stays_inside(link_depth, text.generic_string());
}

// Nothing the package holds may be writable by others or run as another user; the owner keeps
// what it needs to flush, replace and remove its own files.
void restrict_mode(archive_entry* entry) {
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    archive_entry_set_perm(entry, package_entry_mode(archive_entry_perm(entry), folder));
}

bool kind_and_target_allowed(archive_entry* entry, const fs::path& dest,
                             const std::vector<std::string>& parts) {
    if (const char* link = archive_entry_hardlink(entry)) {
        auto target = entry_parts(link);
        if (!target || through_link(dest, *target)) return false;
        const fs::path full = below(dest, *target);
        if (!hardlink_lands_inside(full, parts.size() - 1)) return false;
        set_hardlink(entry, full);
        return true;
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            return true;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            return target && link_stays_inside(parts.size() - 1, target);
        }
        default:
            return false;
    }
}

std::string too_many_entries(const ExtractLimits& limits) {
    return "archive holds more than " + std::to_string(limits.max_entries) + " entries";
}

// The folders on the way to an entry that do not exist yet are made for it, and each counts as
// an entry: otherwise every entry could bring max_depth - 1 folders of its own.
Outcome count_new_folders(const fs::path& dest, const std::vector<std::string>& parts, Budget& used,
                          const ExtractLimits& limits) {
    fs::path at = dest;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= platform::from_utf8(parts[i]);
        if (entry_type(at) != fs::file_type::not_found) continue;
        if (++used.entries > limits.max_entries) return fail(too_many_entries(limits));
    }
    return {};
}

// Checks one entry and rewrites its names below `dest`; false means: do not write it.
std::expected<bool, ExtractFailure> prepare_entry(archive_entry* entry, const fs::path& dest,
                                                  Budget& used, const ExtractLimits& limits) {
    const char* name = entry_name(entry);
    auto parts = name ? entry_parts(name) : std::nullopt;
    if (!parts) return false;
    if (parts->size() > limits.max_depth)
        return fail("entry nested deeper than " + std::to_string(limits.max_depth) + " levels");
    if (through_link(dest, *parts) || !kind_and_target_allowed(entry, dest, *parts)) return false;
    if (auto counted = count_new_folders(dest, *parts, used, limits); !counted)
        return std::unexpected(std::move(counted.error()));
    if (archive_entry_filetype(entry) != AE_IFLNK) restrict_mode(entry);
    set_pathname(entry, below(dest, *parts));
    return true;
}

std::string too_large(const ExtractLimits& limits) {
    return "archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes";
}

// Every entry counts, written or skipped, with its declared size: a sparse file takes little
// room in the archive and all of it on disks without holes.
Outcome count_entry(archive_entry* entry, Budget& used, const ExtractLimits& limits) {
    if (++used.entries > limits.max_entries) return fail(too_many_entries(limits));
    const la_int64_t size = archive_entry_size(entry);
    if (size > 0) used.bytes += static_cast<std::uint64_t>(size);
    if (used.bytes > limits.max_bytes) return fail(too_large(limits));
    return {};
}

Outcome copy_data(archive* in, archive* out, const Source& source) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        if (failed(rc)) return fail(archive_failure(in, source));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK)
            return disk_failure(out);
    }
}

Outcome drain(const ReadPiece& read) {
    for (;;) {
        auto piece = read();
        if (!piece) return fail(piece.error());
        if (piece->empty()) return {};
    }
}

Outcome write_entry(archive* in, archive* out, archive_entry* entry, const Source& source) {
    if (failed(archive_write_header(out, entry))) return disk_failure(out);
    if (archive_entry_size(entry) > 0) {
        if (auto copied = copy_data(in, out, source); !copied) return copied;
    }
    if (failed(archive_write_finish_entry(out))) return disk_failure(out);
    return {};
}

Outcome write_entries(archive* in, archive* out, const fs::path& dest, const Source& source,
                      const ExtractLimits& limits) {
    Budget used;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (failed(rc)) return fail(archive_failure(in, source));
        if (auto counted = count_entry(entry, used, limits); !counted) return counted;
        auto wanted = prepare_entry(entry, dest, used, limits);
        if (!wanted) return std::unexpected(wanted.error());
        if (!*wanted) continue;  // its data is skipped by the next header
        if (auto written = write_entry(in, out, entry, source); !written) return written;
    }
}

}  // namespace

std::expected<void, ExtractFailure> extract_tar(const ReadPiece& read, const fs::path& dest,
                                                const ExtractLimits& limits) {
    Reader in(archive_read_new());
    Writer out(archive_write_disk_new());
    if (!in || !out) return fail("cannot allocate the tar reader");
    // Headers, skipped entries and whatever follows the archive are decompressed too.
    std::uint64_t delivered = 0;
    const ReadPiece bounded = [&]() -> std::expected<std::span<const std::byte>, std::string> {
        auto piece = read();
        if (piece && (delivered += piece->size()) > limits.max_bytes)
            return std::unexpected(too_large(limits));
        return piece;
    };
    Source source{.read = &bounded};
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), EXTRACT_FLAGS);
    if (failed(archive_read_open(in.get(), &source, nullptr, read_callback, nullptr)))
        return fail(archive_failure(in.get(), source));

    auto written = write_entries(in.get(), out.get(), dest, source, limits);
    // Folder permissions and times are applied on close, also after a failure.
    int closed = archive_write_close(out.get());
    if (!written) return written;
    if (failed(closed)) return disk_failure(out.get());
    return drain(bounded);
}

}  // namespace orvo
