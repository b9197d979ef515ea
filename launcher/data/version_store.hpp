#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

inline constexpr std::size_t KEEP_VERSIONS = 3;

using VersionKey = std::array<std::uint32_t, 3>;

VersionKey version_key(std::string_view folder_name);

// A version must be usable as one plain folder name on every OS; the failure is the report text.
// Names starting with "." are refused too: the program keeps its own work folders and files in
// versions_dir under such names.
std::expected<void, std::string> check_version_name(std::string_view version);

// Whether a folder name in versions_dir is a version: exactly the names check_version_name
// accepts. Only these are ranked and pruned.
bool is_version_name(std::string_view folder_name);

// The names prune_old_versions deletes, in deletion order, given the version folders in the
// order the listing returned them. Equal keys keep that order. Neither `current` nor `previous`
// (the version it replaced, on which the program falls back while the new one is on trial) is
// ever among them.
std::vector<std::string> versions_to_remove(const std::vector<std::string>& names_in_listing_order,
                                            std::string_view current,
                                            std::string_view previous = {});

// Removes surplus version folders, never `current` nor `previous`, nor the version the marker
// names (read here, not taken from the caller); nothing at all while a marker is there that
// cannot be read. Writes one line per removal to `log`.
void prune_old_versions(std::string_view current, std::ostream& log = std::cerr,
                        std::string_view previous = {});

// Makes orvo-versions and versions_dir (owner-only) where missing; where there, each must pass
// check_own_folder. The failure is the OS's description or what is wrong with which folder.
std::expected<void, std::string> prepare_versions_folders();

// A new, empty, owner-only folder in versions_dir (created if missing) to unpack a version into
// before it is put in place; its name is never a version. The failure is the OS's description.
std::expected<std::filesystem::path, std::string> create_staging_folder();

// Gives the version the marker names its folder back when a run killed while replacing that
// folder left it only as the replaced copy. Failures are ignored. The caller holds the install
// lock.
void restore_current_version();

// Restores as above, then removes what killed runs left in versions_dir, never a replaced copy
// that the marker's version still needs; failures are ignored.
void remove_staging_leftovers();

// Flushes the unpacked `staging` folder to the disk, unless it is `flushed` already, and makes it
// the folder of `version`. A
// folder already there is replaced only now, in one step where the OS allows it. The failure is
// the OS's description; then the folder of `version` is as it was, unless only the final flush
// of the folders above it failed (the new folder is in place, not known to be on the disk).
std::expected<void, std::string> put_in_place(const std::filesystem::path& staging,
                                              std::string_view version, bool flushed = false);

}  // namespace orvo
