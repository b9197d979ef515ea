#pragma once

// The names an agent package may use for its entries and link targets. One package must unpack
// the same way on every OS, so a name that Windows would read as a drive, a stream or a device is
// refused everywhere. Standard library only: this unit is built for every target.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// One file or folder name that every OS stores as given: not empty, not "." or "..", without
// "/", "\" or ":" (a drive or an alternate stream on Windows), without < > " | ? * or control
// characters, not ending in "." or " " (Windows drops them), and not a Windows device name (CON,
// PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, COM¹-COM³, LPT¹-LPT³, in any case, with or without an
// extension).
bool is_portable_name(std::string_view name);

// The parts of an entry name that names something strictly below the destination; "." parts and
// repeated slashes drop out. Nullopt when the name is absolute, holds a ".." part or a part that
// is not portable, or names the destination itself.
std::optional<std::vector<std::string>> entry_parts(std::string_view name);

// Whether a symbolic link `link_depth` folders below the destination, holding `target`, points
// at the destination or something below it. The target may climb only with leading ".." parts
// and must then descend through portable names: a ".." after a name could climb out through
// another link.
bool link_stays_inside(std::size_t link_depth, std::string_view target);

// The permission bits a package's file or folder gets on disk from the bits it asks for: never
// writable by group or others nor setuid, setgid or sticky, always readable and writable by the
// owner (and enterable, for a folder), execute bits kept.
unsigned package_entry_mode(unsigned requested, bool folder);

}  // namespace orvo
