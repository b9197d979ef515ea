#pragma once

// Unpacks a tar archive, delivered piece by piece, into one folder and never outside it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "launcher/package/byte_source.hpp"

namespace orvo {

// Generous bounds for one agent package (an agent is tens of MiB in a few files), far below
// what fills a disk or the inode table or makes folder trees too deep to handle. `max_bytes`
// bounds the decompressed archive and, separately, the declared sizes of all entries together.
struct ExtractLimits {
    std::uint64_t max_bytes = std::uint64_t{4} << 30;
    std::size_t max_entries = 50000;
    std::size_t max_depth = 64;  // name parts of one entry
};

// Writes regular files, folders and links with their permission bits and times below `dest`, an
// existing folder. An entry is skipped when its name is not made of portable names below `dest`
// (entry_names.hpp), when it would be written through a symbolic link, or when it is a link
// whose target lies outside `dest`; devices and pipes are skipped too.
// Files and folders are never writable by group or others nor setuid, setgid or sticky; the
// owner may always read and write them (and enter folders); execute bits are kept. A hard link
// to a symbolic link counts as that link at the hard link's place. Once the archive ends, `read`
// is drained so that damaged or cut-off trailing data still fails. Going past a limit fails.
// The failure is the tar reader's (or `read`'s) description, or which limit was passed; when
// writing to the disk failed, the writer's description followed by the system's own, whose code
// is then the cause (a full disk is not a damaged package).
// With `flush` (where TAR_DISK_FLUSHES, tar_disk.hpp), every file and folder written is flushed
// to the disk from the descriptor that wrote it before the unpacking succeeds; a failed flush is
// the system's description alone.
struct ExtractFailure {
    std::string description;
    std::error_code cause;  // empty unless the disk refused
};

// Whether the disk refused for a reason that says nothing about the package: it is full, over
// its quota, or failing. The codes are the system's own, so each OS has its list (tar_disk_*.cpp).
bool is_disk_trouble(const std::error_code& cause);

std::expected<void, ExtractFailure> extract_tar(const ReadPiece& read,
                                                const std::filesystem::path& dest,
                                                const ExtractLimits& limits = {},
                                                bool flush = false);

}  // namespace orvo
