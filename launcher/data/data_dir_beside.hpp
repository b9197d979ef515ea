#pragma once

// Where the data folder goes when the OS keeps program data beside the program; one
// implementation per OS (data_dir_beside_posix.cpp, data_dir_beside_windows.cpp).

#include <filesystem>

namespace orvo {

// The data folder where the OS keeps program data beside the program (Windows) and
// NESTARI_ORVO_DIR is unset: `beside`, unless it cannot be created or written (an install under
// Program Files), then the user's own %LOCALAPPDATA%\Skyloom. Elsewhere `beside` as given.
std::filesystem::path data_dir_beside(const std::filesystem::path& beside);

}  // namespace orvo
