#pragma once

// Whole-file reads and writes with the OS's own failure descriptions. Files here are shared
// with the agent, which may read them at any moment: a write never leaves a partial file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

// The files read here (orvo.json, the marker) are a few hundred bytes; anything near this size
// is not one of them.
inline constexpr std::size_t MAX_READ_BYTES = 1 << 20;

// Writes a uniquely named temporary file beside `path`, flushes it to the disk and renames it
// over `path`, then flushes the folder. On failure the temporary file is gone and `path` is as
// it was, unless only that last flush failed: then `path` holds the new bytes, perhaps not yet
// on the disk. On POSIX a new file is owner-only (0600) and a replaced file of the user's own
// keeps its permission bits (never those of what a link points at); the temporary has them from
// its creation. Temporaries that a killed writer left beside `path` are removed first.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// As above, with the permission bits of `model` (when it exists) instead of those of `path`.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       const std::filesystem::path& model);

// As write_file_atomically, but the new file is owner-only (0600 on POSIX) whatever was there:
// for a file that holds a secret.
std::expected<void, std::string> write_private_file_atomically(const std::filesystem::path& path,
                                                               std::string_view bytes);

// A regular file (through a link too) of another user's. Never on Windows, where the folder's
// access list rules.
bool is_other_users_file(const std::filesystem::path& path);

// Creates `path` with `bytes`, flushed to the disk, unless something (even a dangling link) is
// there already: that is never replaced nor followed, and the answer is false. On POSIX the new
// file is owner-only (0600) whatever the umask. On failure nothing is left at `path`.
std::expected<bool, std::string> create_file_exclusively(const std::filesystem::path& path,
                                                         std::string_view bytes);

// The whole content of a regular file of at most MAX_READ_BYTES, as bytes. A folder, a FIFO, a
// device, another user's file (on POSIX, through a link too) or a larger file is a failure, found
// without waiting on it or reading it whole.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace orvo
