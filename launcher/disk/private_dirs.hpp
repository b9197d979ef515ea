#pragma once

// Folders that will hold the agent's token (the data folder, staging and version folders) must
// never be readable by other users, not even for the moment between creating and restricting
// them.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvo {

// As std::filesystem::create_directories, but every folder it creates is owner-only (0700 on
// POSIX, before the process umask narrows it further). Folders that exist keep their permissions.
// On Windows every new folder gets a protected access list that lets in only the user and
// SYSTEM, and hands itself down to what is created inside.
void create_private_directories(const std::filesystem::path& path, std::error_code& ec);

// A folder of ours: a real folder (never a link) that belongs to this user and that no one else
// may write, so that nobody else can take or replace a name in it. One of this user's that
// group or others may write is made so (those bits go). Otherwise why it is not ours: "it is a
// link", "it is not a folder", "it belongs to another user", "others can write it: …", or
// the OS's reason. On Windows only the first two are checked: the folders are made with an
// owner-only access list.
std::expected<void, std::string> make_folder_ours(const std::filesystem::path& folder);

#ifdef _WIN32
// Gives an existing folder that still takes its parent's rules the owner-only protected list
// that create_private_directories gives a new one, handed down to what it holds. A folder whose
// list is protected already (by this program or by the user) is left as it is; a link is
// refused, never followed.
void protect_private_directory(const std::filesystem::path& path, std::error_code& ec);
#endif

}  // namespace orvo
