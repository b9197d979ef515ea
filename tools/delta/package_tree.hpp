#pragma once

// A package's tree as the launcher unpacks it, read whole into memory: the vendor's tool
// compares two of them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace delta_tool {

struct TreeEntry {
    enum class Kind { File, Folder, Link };
    std::string path;  // entry-name parts joined with "/"
    Kind kind = Kind::File;
    std::uint32_t mode = 0;
    std::string content;  // File
    std::string target;   // Link
};

struct PackageTree {
    std::uint64_t package_bytes = 0;  // the .tar.zst file's size
    std::vector<TreeEntry> entries;   // in the archive's order
};

// Reads a .tar.zst package. An entry the launcher would skip or refuse (a name or link target
// outside the package rules, a hard link, a device, a file past the delta's size limit, a path
// listed twice) makes the package one no delta is made for, so the failure names it.
std::expected<PackageTree, std::string> read_package_tree(const std::filesystem::path& package);

}  // namespace delta_tool
