#include "launcher/package/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/package/tar_disk.hpp"
#include "launcher/support/entry_names.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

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

bool failed(int rc) {
    return rc != ARCHIVE_OK && rc != ARCHIVE_WARN;
}

const char* entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name ? name : archive_entry_pathname_utf8(entry);
}

// Nothing the package holds may be writable by others or run as another user; the owner keeps
// what it needs to flush, replace and remove its own files.
void restrict_mode(archive_entry* entry) {
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    archive_entry_set_perm(entry, package_entry_mode(archive_entry_perm(entry), folder));
}

// Files, folders, links whose text stays inside and hard links to a portable name below the
// destination; where a hard link lands is the disk's to check.
bool kind_allowed(archive_entry* entry, const std::vector<std::string>& parts,
                  std::optional<std::vector<std::string>>& link_parts) {
    if (const char* link = archive_entry_hardlink(entry)) {
        link_parts = entry_parts(link);
        return link_parts.has_value();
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

std::string too_large(const ExtractLimits& limits) {
    return "archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes";
}

// Every entry counts, written or skipped, with its declared size: a sparse file takes little
// room in the archive and all of it on disks without holes.
Outcome count_entry(archive_entry* entry, Budget& used, const ExtractLimits& limits) {
    if (++used.entries > limits.max_entries) return extract_failure(too_many_entries(limits));
    const la_int64_t size = archive_entry_size(entry);
    if (size > 0) used.bytes += static_cast<std::uint64_t>(size);
    if (used.bytes > limits.max_bytes) return extract_failure(too_large(limits));
    return {};
}

// Checks one entry and hands it to the disk; a skipped entry's data is skipped by the next
// header.
Outcome unpack_entry(archive_entry* entry, TarDisk& disk, Budget& used, const ExtractLimits& limits,
                     const TarData& data) {
    const char* name = entry_name(entry);
    auto parts = name ? entry_parts(name) : std::nullopt;
    if (!parts) return {};
    if (parts->size() > limits.max_depth)
        return extract_failure("entry nested deeper than " + std::to_string(limits.max_depth) +
                               " levels");
    std::optional<std::vector<std::string>> link_parts;
    if (!kind_allowed(entry, *parts, link_parts)) return {};
    if (!link_parts && archive_entry_filetype(entry) != AE_IFLNK) restrict_mode(entry);
    // The folders on the way to an entry that do not exist yet are made for it, and each counts
    // as an entry: otherwise every entry could bring max_depth - 1 folders of its own.
    const NewFolder new_folder = [&]() -> Outcome {
        if (++used.entries > limits.max_entries) return extract_failure(too_many_entries(limits));
        return {};
    };
    const TarEntry checked{
        .entry = entry, .parts = *parts, .link_parts = link_parts ? &*link_parts : nullptr};
    auto written = disk.write(checked, new_folder, data);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

Outcome drain(const ReadPiece& read) {
    for (;;) {
        auto piece = read();
        if (!piece) return extract_failure(piece.error());
        if (piece->empty()) return {};
    }
}

Outcome unpack_entries(archive* in, TarDisk& disk, const Source& source,
                       const ExtractLimits& limits) {
    const TarData data{.in = in, .read_failure = [in, &source] {
                           return ExtractFailure{.description = archive_failure(in, source),
                                                 .cause = {}};
                       }};
    Budget used;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (failed(rc)) return extract_failure(archive_failure(in, source));
        if (auto counted = count_entry(entry, used, limits); !counted) return counted;
        if (auto unpacked = unpack_entry(entry, disk, used, limits, data); !unpacked)
            return unpacked;
    }
}

}  // namespace

std::unexpected<ExtractFailure> extract_failure(std::string description) {
    return std::unexpected(ExtractFailure{.description = std::move(description), .cause = {}});
}

std::expected<void, ExtractFailure> extract_tar(const ReadPiece& read, const fs::path& dest,
                                                const ExtractLimits& limits, bool flush) {
    Reader in(archive_read_new());
    if (!in) return extract_failure("cannot allocate the tar reader");
    auto disk = TarDisk::open(dest, flush);
    if (!disk) return std::unexpected(std::move(disk.error()));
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
    if (failed(archive_read_open(in.get(), &source, nullptr, read_callback, nullptr)))
        return extract_failure(archive_failure(in.get(), source));

    if (auto unpacked = unpack_entries(in.get(), *disk, source, limits); !unpacked) return unpacked;
    if (auto drained = drain(bounded); !drained) return drained;
    return disk->close();
}

}  // namespace orvo
