#pragma once

// The delta file: what turns an installed version A into version B, file by file.
//
//   offset 0    8 bytes    "SKYDELTA"
//   offset 8    4 bytes    the manifest's length N, unsigned little-endian, at most
//                          DELTA_MANIFEST_MAX_BYTES
//   offset 12   N bytes    the manifest: one JSON object (UTF-8)
//   offset 12+N            the payloads of the "patch" and "whole" files, in manifest order,
//                          each exactly its "payload_size" bytes; nothing between them and
//                          nothing after the last
//
// The manifest:
//
//   {"format": 1, "from_version": "A", "to_version": "B", "entries": [ENTRY, ...]}
//
// with one ENTRY for every entry of B's tree, folders on the way included or not:
//
//   {"path": "lib/x.so", "kind": "file", "mode": 420, "size": 123, "sha256": "<B's file>",
//    "source": "same"}                            the file of A at the same path, unchanged
//   {..., "source": "patch", "base_sha256": "<A's file>", "payload_size": 456}
//                                                one zstd frame that, with the file of A at the
//                                                same path as its reference prefix, decodes to
//                                                B's file
//   {..., "source": "whole", "payload_size": 456} one zstd frame of B's file
//   {"path": "lib", "kind": "folder", "mode": 493}
//   {"path": "current", "kind": "link", "target": "lib/x.so"}
//
// Paths use "/" and follow the entry-name rules of packages; modes are permission bits, which
// the package rules then restrict. Extra members are ignored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/package/tar_extract.hpp"

namespace orvo {

inline constexpr std::string_view DELTA_MAGIC = "SKYDELTA";
inline constexpr std::size_t DELTA_HEADER_BYTES = 12;
inline constexpr std::uint32_t DELTA_MANIFEST_MAX_BYTES = 16u << 20;
inline constexpr int DELTA_FORMAT = 1;
// The largest single file a delta may build; a zstd frame whose window is larger is refused
// before it is decoded.
inline constexpr int DELTA_WINDOW_LOG_MAX = 30;
inline constexpr std::uint64_t DELTA_MAX_FILE_BYTES = std::uint64_t{1} << DELTA_WINDOW_LOG_MAX;

struct DeltaEntry {
    enum class Kind { File, Folder, Link };
    enum class Source { Same, Patch, Whole };
    std::string path;  // the entry-name parts joined with "/"
    Kind kind = Kind::File;
    std::uint32_t mode = 0;
    // File
    std::uint64_t size = 0;
    std::string sha256;
    Source source = Source::Same;
    std::string base_sha256;         // Patch
    std::uint64_t payload_size = 0;  // Patch and Whole
    // Link
    std::string target;
};

struct DeltaManifest {
    std::string from_version;
    std::string to_version;
    std::vector<DeltaEntry> entries;
};

// The manifest as the delta file holds it.
std::string write_delta_manifest(const DeltaManifest& manifest);

// The 12 bytes before a manifest of `manifest_size` bytes.
std::string delta_header(std::size_t manifest_size);

// The manifest's length from the 12 header bytes, or why they are no delta's.
std::expected<std::uint32_t, std::string> read_delta_header(std::string_view header);

// Reads and checks a whole manifest: every path passes the entry-name rules and appears once, no
// entry lies below a file or a link, links stay inside, digests are 64 lower-case hex digits,
// files and payloads stay within DELTA_MAX_FILE_BYTES and zstd's bound for their size, and the
// tree (with the folders made on the way, each counting as an entry) stays within `limits`.
std::expected<DeltaManifest, std::string> read_delta_manifest(std::string_view text,
                                                              const ExtractLimits& limits = {});

// The bytes of payloads that follow the manifest.
std::uint64_t delta_payload_bytes(const DeltaManifest& manifest);

}  // namespace orvo
