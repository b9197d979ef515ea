#pragma once

// Folders that will hold the agent's token (the data folder, staging and version folders) must
// never be readable by other users, not even for the moment between creating and restricting
// them.

#include <filesystem>
#include <system_error>

namespace orvo {

// As std::filesystem::create_directories, but every folder it creates is owner-only (0700 on
// POSIX, before the process umask narrows it further). Folders that exist keep their permissions.
// On Windows every new folder gets a protected access list that lets in only the user and
// SYSTEM, and hands itself down to what is created inside.
void create_private_directories(const std::filesystem::path& path, std::error_code& ec);

}  // namespace orvo
