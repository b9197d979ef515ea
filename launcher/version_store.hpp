#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

inline constexpr std::size_t KEEP_VERSIONS = 3;

using VersionKey = std::array<std::uint32_t, 3>;

VersionKey version_key(std::string_view folder_name);

// The names prune_old_versions deletes, in deletion order, given the version folders in the
// order the listing returned them. Equal keys keep that order.
std::vector<std::string> versions_to_remove(const std::vector<std::string>& names_in_listing_order,
                                            std::string_view current);

// Removes surplus version folders, never `current`; writes one line per removal to `log`.
void prune_old_versions(std::string_view current, std::ostream& log = std::cerr);

}  // namespace orvo
