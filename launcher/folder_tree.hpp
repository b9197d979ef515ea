#pragma once

// Whole folder trees on disk: removing one whatever its depth, and making one durable before it
// is put in place. Links inside a tree are never followed.

#include <expected>
#include <filesystem>
#include <string>

namespace orvo {

// Removes `root` with everything below it (a file or link at `root` is simply removed). Paths
// stay short and only one folder is open at a time, so the depth of the tree does not matter.
// Stops at the first failure with the OS's description; what is left stays.
std::expected<void, std::string> remove_tree(const std::filesystem::path& root);

// Flushes every file and folder below `root`, and `root` itself, to the disk.
std::expected<void, std::string> flush_tree(const std::filesystem::path& root);

// Asks the OS to start writing a regular file to the disk without waiting for it, so that the
// flushes that follow overlap; does nothing where the OS has no such request.
void start_flush(const std::filesystem::path& path);

// Flushes one regular file or folder to the disk.
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path);

// Swaps what `a` and `b` name in one step; false when the OS or file system cannot, and then
// nothing changed.
bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvo
