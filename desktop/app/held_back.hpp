#pragma once

// The version that did not start and was rolled back: a background check does not offer it
// again. One version name in a small owner-only file of the data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skyloom {

// <data folder>/orvo-cli.held-back
std::filesystem::path held_back_path();

// The held-back version, or nothing when there is none or the file is not one we could have
// written: a link, a file with a second name, anything but a plain file of a few bytes holding
// a version name.
std::optional<std::string> read_held_back();

// Failures are ignored: without the file, a background check may offer the version again.
void hold_back(std::string_view version);
void clear_held_back();

}  // namespace skyloom
