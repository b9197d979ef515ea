#pragma once

// Whole-file reads and writes with the OS's own failure descriptions. Files here are shared
// with the agent, which may read them at any moment: a write never leaves a partial file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

// Writes a uniquely named temporary file beside `path`, flushes it to the disk and renames it
// over `path`. On failure the temporary file is gone and `path` is as it was. An existing
// file's permission bits carry over to the new one (POSIX).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// The whole content of a file, as bytes.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace orvo
