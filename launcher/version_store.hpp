#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string_view>

namespace orvo {

inline constexpr std::size_t KEEP_VERSIONS = 3;

using VersionKey = std::array<std::uint32_t, 3>;

VersionKey version_key(std::string_view folder_name);

// Removes surplus version folders, never `current`; writes one line per removal to `log`.
void prune_old_versions(std::string_view current, std::ostream& log = std::cerr);

}  // namespace orvo
