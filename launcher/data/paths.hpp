#pragma once

#include <filesystem>
#include <string_view>

namespace orvo {

// The agent component; the marker, the version folders and the executable are named after it.
inline constexpr std::string_view COMPONENT = "orvo-cli";

#ifdef _WIN32
inline constexpr std::string_view PLATFORM = "windows";
inline constexpr std::string_view AGENT_EXECUTABLE = "orvo-cli.exe";
#else
inline constexpr std::string_view PLATFORM = "linux";
inline constexpr std::string_view AGENT_EXECUTABLE = "orvo-cli";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view ARCH = "aarch64";
#else
inline constexpr std::string_view ARCH = "x86_64";
#endif

inline constexpr std::string_view DATA_DIR_ENV = "NESTARI_ORVO_DIR";

// NESTARI_ORVO_DIR when set (a relative value counts from the working directory); otherwise
// $XDG_DATA_HOME/skyloom or ~/.local/share/skyloom on Linux, and `.skyloom` beside the program
// on Windows. Resolved afresh on every call; never creates anything and never fails.
std::filesystem::path data_dir();
std::filesystem::path config_path();
std::filesystem::path current_marker_path();

// Pure path arithmetic below data_dir(); none of these touches the disk.
std::filesystem::path versions_dir();
std::filesystem::path version_dir(std::string_view version);
std::filesystem::path agent_path(std::string_view version);

}  // namespace orvo
