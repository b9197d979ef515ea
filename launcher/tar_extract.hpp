#pragma once

// Unpacks a tar archive, delivered piece by piece, into one folder and never outside it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace orvo {

// The next piece of the archive (valid until the next call); empty at the end of the data.
using ReadPiece = std::function<std::expected<std::span<const std::byte>, std::string>()>;

// Writes regular files, folders and links with their permission bits and times below `dest`, an
// existing folder. An entry is skipped when its name is not made of portable names below `dest`
// (entry_names.hpp), when it would be written through a symbolic link, or when it is a link
// whose target lies outside `dest`; devices and pipes are skipped too.
// Once the archive ends, `read` is drained so that damaged or cut-off trailing data still fails.
// The failure is the tar reader's (or `read`'s) description.
std::expected<void, std::string> extract_tar(const ReadPiece& read,
                                             const std::filesystem::path& dest);

}  // namespace orvo
