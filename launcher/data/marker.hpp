#pragma once

// The marker: a file in the data folder naming the installed version the launcher runs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Absent when the marker is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_current_version();
std::expected<void, std::string> write_current_version(std::string_view version);

}  // namespace orvo
