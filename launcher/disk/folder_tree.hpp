#pragma once

// Whole folder trees on disk: removing one whatever its depth, and making one durable before it
// is put in place. Links inside a tree are never followed.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace orvo {

// The few file operations the trees are made of, one implementation per OS. On Windows they are
// Win32 calls that take the \\?\ form (platform::long_path), so they work past 260 characters.

// One name in a folder and what it is; a link (on Windows any reparse point) counts as a link.
struct FolderEntry {
    std::filesystem::path path;
    std::filesystem::file_type type;
};

// What `folder` holds, in the listing's order, without "." and "..".
std::expected<std::vector<FolderEntry>, std::error_code> list_folder(
    const std::filesystem::path& folder);

// What `path` names, a link as a link; not_found when nothing, none when it cannot be told.
std::filesystem::file_type entry_type(const std::filesystem::path& path);

// Removes one file, link or empty folder.
std::error_code remove_entry(const std::filesystem::path& path);

// Moves `from` to `to`, which must not exist yet (on POSIX an empty folder or a file there is
// replaced).
std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates one folder, owner-only on POSIX; false when something is there already.
std::expected<bool, std::error_code> create_folder(const std::filesystem::path& path);

// Gives the owner back reading, writing and entering on a folder it owns, so that what it holds
// can be listed and removed (an agent may have left one 0555, a crash one 000). Only the
// owner's bits change; what is not the owner's folder, or a link, stays as it is. Does nothing
// on Windows, where a folder's attributes never lock its owner out of its content.
void open_up_folder(const std::filesystem::path& path);

// Whether `path` is a real folder of this user that no one else can write, as the folders that
// hold the agent must be: a link (on Windows any reparse point) or anything but a folder is
// refused, and so is, on POSIX, a folder of another user; write bits for group and others on
// the user's own folder are taken away. The failure names the path and what is wrong.
std::expected<void, std::string> check_own_folder(const std::filesystem::path& path);

// Removes a program file, unless a process runs it or holds it open: Windows cannot delete such
// a file, so a folder holding it must be left whole rather than emptied around it. Then nothing
// is removed and the failure says why. A missing file is no failure.
std::expected<void, std::string> remove_program_file(const std::filesystem::path& path);

// Removes `root` with everything below it (a file or link at `root` is simply removed). Paths
// stay short and only one folder is open at a time, so the depth of the tree does not matter.
// Each folder of the tree is opened up (open_up_folder) before it is entered or moved.
// Stops at the first failure with the OS's description; what is left stays.
std::expected<void, std::string> remove_tree(const std::filesystem::path& root);

// Flushes every file and folder below `root`, and `root` itself, to the disk, several at once;
// memory grows with the tree's width and depth, not with its number of files.
std::expected<void, std::string> flush_tree(const std::filesystem::path& root);

// Flushes one regular file or folder to the disk.
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path);

// Swaps what `a` and `b` name in one step; false when the OS or file system cannot, and then
// nothing changed.
bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvo
