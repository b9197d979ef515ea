#pragma once

// Real agent packages for tests: a tar archive (pax format, names stored exactly as given, so
// hostile names like "../x" or "/etc/x" can be built) compressed with zstd.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct PackageEntry {
    enum class Kind { File, Directory, Symlink, Hardlink, Sparse };
    Kind kind = Kind::File;
    std::string path;     // stored verbatim in the archive
    std::string content;  // File; Sparse: its first bytes, the rest is a hole
    int mode = 0644;      // permission bits (File, Sparse and Directory)
    std::string target;   // Symlink: link text; Hardlink: archive path of the linked entry
    std::uint64_t sparse_size = 0;  // Sparse: the declared size
};

PackageEntry file_entry(std::string path, std::string content, int mode = 0644);
PackageEntry dir_entry(std::string path, int mode = 0755);
PackageEntry symlink_entry(std::string path, std::string target);
PackageEntry hardlink_entry(std::string path, std::string target);
PackageEntry sparse_entry(std::string path, std::string content, std::uint64_t declared_size);

// The uncompressed tar bytes.
std::string build_tar(const std::vector<PackageEntry>& entries);
// One zstd frame holding `data`.
std::string zstd_compress(std::string_view data, int level = 3);
// build_tar + zstd_compress.
std::string build_tar_zst(const std::vector<PackageEntry>& entries, int level = 3);
// Appends a zstd skippable frame so the package is exactly `total_size` bytes long (still a
// valid package); `total_size` must be at least package.size() + 8.
std::string pad_to_size(std::string package, std::size_t total_size);

// An agent the installer takes for a program of this OS: its first bytes ("MZ" on Windows, a
// "#!" line elsewhere), then `rest`.
std::string agent_program(std::string_view rest = {});

// Lower-case hex SHA-256 of `data`, as a checksum file holds it.
std::string sha256_hex(std::string_view data);

}  // namespace testsupport
