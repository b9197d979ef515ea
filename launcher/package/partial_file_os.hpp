#pragma once

// What the kept download asks of each OS, one implementation per OS (partial_file_posix.cpp,
// partial_file_windows.cpp); partial_download.cpp holds the rest. Offsets are 64-bit on every
// OS: a kept package may pass 2 GiB, where Windows' `long` ends.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace orvo::partial_file_os {

// Opens without following a link in the file's place, and only a file with no second name (a
// hard link to a file elsewhere would have that file written); on POSIX also only a file of this
// user's. `create` makes a new file (owner-only on POSIX, the folder's rules on Windows) that
// fails if anything is there. The stream is unbuffered. On failure `why` says why.
std::FILE* open_own_file(const std::filesystem::path& path, bool create, std::string& why);

// Whatever is at the name goes (never what a link there points at); a folder with something in
// it goes too, so that it never blocks a new download of the version.
void remove_quietly(const std::filesystem::path& path);

// The size of the file, leaving its position at the end.
std::optional<std::uint64_t> seek_to_end(std::FILE* file);

// Cuts the file to `size` bytes.
bool cut_to(std::FILE* file, std::uint64_t size);

// Flushes the file's bytes to the disk.
bool flush_to_disk(std::FILE* file);

// What the last failed C runtime call of this thread said.
std::string last_error();

}  // namespace orvo::partial_file_os
