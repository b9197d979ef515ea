#pragma once

// The few operating-system lookups the launcher needs, one implementation per OS
// (platform_posix.cpp, platform_windows.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvo::platform {

// Folder of the running executable, if the OS tells it and it has a parent.
std::optional<std::filesystem::path> program_dir();

// The user's profile (home) folder.
std::optional<std::filesystem::path> profile_dir();

// The folder under which the OS's convention keeps each program's per-user data (on Linux the
// XDG data home); absent where programs keep their data beside themselves (Windows), or when
// no home folder is known.
std::optional<std::filesystem::path> user_data_home();

// The user's %LOCALAPPDATA% on Windows; absent elsewhere or when the OS does not tell it.
std::optional<std::filesystem::path> local_app_data();

// Current working directory, if the OS gives it.
std::optional<std::filesystem::path> current_dir();

// Value of an environment variable as UTF-8; absent when unset or not valid Unicode.
std::optional<std::string> env_var(const std::string& name);

// The whole environment of this process as UTF-8 name/value pairs, in the OS's order.
std::vector<std::pair<std::string, std::string>> environment();

// Whether environment variable names compare without letter case on this OS.
bool env_names_ignore_case();

// A path as UTF-8 text; absent when the OS name is not valid Unicode.
std::optional<std::string> to_utf8(const std::filesystem::path& path);

// A path as UTF-8 text for display; what does not convert becomes U+FFFD.
std::string to_utf8_lossy(const std::filesystem::path& path);

// Whether a path names the same place from any working directory: on Windows a drive or UNC
// prefix and a root (C:\x, \\server\share), not \x nor C:x.
bool is_absolute(const std::filesystem::path& path);

// The OS's description of a failure as UTF-8 in the user's language, without the line break
// Windows ends it with. Every failure text that carries an OS description is made here: on
// Windows the standard library would give it in the ANSI code page (GBK on Chinese Windows).
std::string error_text(const std::error_code& error);

// The form of `path` that Win32 calls take past 260 characters: an absolute Windows path in its
// \\?\ form (\\?\UNC\ for a share), normalised, as that form has no "." or ".." and only
// backslashes. Relative paths, paths already in that form and every path on POSIX stay as given.
std::filesystem::path long_path(const std::filesystem::path& path);

// The bytes this user may still write on the drive that holds the existing folder `folder`; on
// Windows asked through the \\?\ form. mingw's std::filesystem::space cannot take that form: it
// makes \\?\C:\x into <current drive>:\?\C:\x and fails.
std::uint64_t free_space(const std::filesystem::path& folder, std::error_code& ec);

// `path` with every link on the way resolved, as std::filesystem::canonical; on Windows in the
// \\?\ form (from the handle of what it names), so that it works past 260 characters.
std::filesystem::path canonical(const std::filesystem::path& path, std::error_code& ec);

// A path from UTF-8 text (on Windows the conversion to UTF-16 is explicit, not the ANSI page).
std::filesystem::path from_utf8(std::string_view text);

}  // namespace orvo::platform
