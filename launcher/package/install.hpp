#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/net/content_range.hpp"
#include "launcher/net/http.hpp"
#include "launcher/package/package_download.hpp"
#include "launcher/package/package_signature.hpp"
#include "launcher/package/partial_download.hpp"
#include "launcher/package/tar_extract.hpp"

namespace orvo {

// One installation at a time per data folder, also across processes: installations share the
// versions folder, the marker and the kept download, and one's clean-up would remove another's
// work. Held in the data folder under this name for the whole installation; a second one fails
// at once with "Install failed: " and INSTALL_BUSY, as waiting would leave the window showing a
// download that has not begun.
inline constexpr std::string_view INSTALL_LOCK_FILE = "skyloom-install.lock";
inline constexpr std::string_view INSTALL_BUSY =
    "another installation is running for this data folder";

struct InstallSettings {
    HttpSettings package = package_request();
    HttpSettings checksum = document_request();
    std::ostream* log = &std::cerr;  // the progress lines; nullptr writes none
    ExtractLimits limits;
    // A partial download older than this starts again from zero.
    std::chrono::seconds partial_max_age = PARTIAL_MAX_AGE;
    // Base64 Ed25519 public keys; with any, the package's digest must carry a signature by one
    // of them (`<url>.sha256.sig`, fetched as the checksum is, at most SIGNATURE_MAX_BYTES).
    std::vector<std::string> package_keys = built_in_package_keys();
};

// At program start: an installation killed while it replaced the current version's folder may
// have left that version only as its replaced copy; this puts it back, unless an installation
// is running. Never fails.
void recover_interrupted_install();

// Downloads (to the kept file, hashing as it writes), verifies, unpacks from that file, marks
// current and prunes. Returns the installed version, or the failure report text. `on_progress`
// gets the fraction of the whole package held so far, kept part of an earlier attempt included
// (0.0 when no length was announced), never more than 1. Memory use does not grow with the
// package.
std::expected<std::string, std::string> install_package(
    const std::string& url, const std::string& version,
    const std::function<void(float)>& on_progress, const InstallSettings& settings = {});

}  // namespace orvo
