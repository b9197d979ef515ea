#pragma once

// Makes the delta file that turns one package's tree into another's
// (launcher/package/delta_manifest.hpp describes the file).

#include <cstdint>
#include <expected>
#include <string>

#include "tools/delta/package_tree.hpp"

namespace delta_tool {

struct MadeDelta {
    std::string bytes;  // the whole delta file
    std::uint64_t patched = 0, whole = 0, same = 0;
};

// Every entry of `to` is listed; a file that is the same at the same path in `from` is only
// listed, a changed one gets a zstd patch with the old file as its reference, or the file
// compressed when the patch is no smaller, as does a new one.
std::expected<MadeDelta, std::string> make_delta(const PackageTree& from, const PackageTree& to,
                                                 const std::string& from_version,
                                                 const std::string& to_version);

}  // namespace delta_tool
