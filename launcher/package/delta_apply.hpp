#pragma once

// Builds a version's tree from the installed folder of an earlier version and a delta
// (delta_manifest.hpp), without the network: what the install does instead of unpacking the
// whole package when a delta from the installed version is published.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/package/byte_source.hpp"
#include "launcher/package/tar_extract.hpp"

namespace orvo {

// Every failure text starts with this; the install prints it and takes the whole package.
inline constexpr std::string_view DELTA_NOT_USED = "Delta not used: ";

struct DeltaApplied {
    std::uint64_t delta_bytes = 0;    // read from the delta
    std::uint64_t bytes_written = 0;  // of the files built
    std::size_t files_same = 0;       // copied from the installed version
    std::size_t files_patched = 0;
    std::size_t files_whole = 0;  // carried whole by the delta
};

struct DeltaVersions {
    std::string from;  // the installed version the delta must start from
    std::string to;    // the version it must build
};

// Fills `staging`, an empty folder, with the tree the delta describes, from the files of
// `from_dir` (the installed version folder of `versions.from`) and the payloads read from
// `delta` in blocks. Before anything is written the header and the manifest are read and
// checked: the versions, the manifest's size, and every entry against the package rules and
// `limits`. Each file of `from_dir` that is used is checked against the manifest's digest
// first, each file built against its own. Nothing outside `staging` is touched and no link is
// followed, in `from_dir` or in `staging`; modes are restricted as a package's are. Memory
// stays below twice the largest patched file plus a few MiB: the file a patch applies to is
// held (so the bytes checked are the bytes used), the file being built is mapped and decoded
// into in place, and its pages leave memory as it grows.
// A failure is "Delta not used: " and the cause; `staging` may then hold part of the tree and
// is the caller's to remove.
std::expected<DeltaApplied, std::string> apply_delta(const ReadPiece& delta,
                                                     const std::filesystem::path& from_dir,
                                                     const std::filesystem::path& staging,
                                                     const DeltaVersions& versions,
                                                     const ExtractLimits& limits = {});

// The same from a delta file, read in blocks; a link at `delta_file` is not followed.
std::expected<DeltaApplied, std::string> apply_delta_file(const std::filesystem::path& delta_file,
                                                          const std::filesystem::path& from_dir,
                                                          const std::filesystem::path& staging,
                                                          const DeltaVersions& versions,
                                                          const ExtractLimits& limits = {});

}  // namespace orvo
