#pragma once

#include <filesystem>
#include <string>

namespace skyloom {

// A path as the user reads it in an error text: UTF-8 on every OS.
inline std::string display_path(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace skyloom
