#pragma once

// The install's first try when the installed version has a delta published to the new one:
// only what changed is downloaded and the new version is built from the installed folder.
// Building deltas works on open folder handles and mapped files, POSIX only; Windows always
// takes the whole package.

#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "launcher/package/install.hpp"

namespace orvo {

// Fills the new version's staging folder; a failure is its text.
using FillStaging = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// What the install does with any filled staging folder: the agent check and the swap.
using StageVersion =
    std::function<std::expected<void, std::string>(const std::string&, const FillStaging&)>;

// The kept file of a delta download: a name of its own, so it is never taken for the package's,
// and, as every kept file, the only one.
std::string delta_partial_name(const std::string& version, const std::string& from_version);

// Downloads `<url>.from-<from_version>.delta` (its digest first, the signature when `settings`
// has keys), builds `version` from the folder of `from_version` and puts it in place through
// `stage`. A failure is "Delta not used: " and its cause; nothing of the delta is kept then.
std::expected<void, std::string> install_delta(const std::string& url, const std::string& version,
                                               const std::string& from_version,
                                               const std::function<void(float)>& on_progress,
                                               const InstallSettings& settings, std::ostream& log,
                                               const StageVersion& stage);

}  // namespace orvo
