#pragma once

// The few operating-system lookups the launcher needs, one implementation per OS
// (platform_posix.cpp, platform_windows.cpp).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo::platform {

// Folder of the running executable, if the OS tells it and it has a parent.
std::optional<std::filesystem::path> program_dir();

// The user's profile (home) folder.
std::optional<std::filesystem::path> profile_dir();

// Current working directory, if the OS gives it.
std::optional<std::filesystem::path> current_dir();

// Value of an environment variable as UTF-8; absent when unset or not valid Unicode.
std::optional<std::string> env_var(const std::string& name);

// The whole environment of this process as UTF-8 name/value pairs, in the OS's order.
std::vector<std::pair<std::string, std::string>> environment();

// Whether environment variable names compare without letter case on this OS.
bool env_names_ignore_case();

}  // namespace orvo::platform
