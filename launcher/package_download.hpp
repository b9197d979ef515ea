#pragma once

// Fetches the package into memory, hashing it as it arrives, and keeps what has arrived in a
// partial file, so that a download that breaks off continues from there the next time.

#include <chrono>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "launcher/http.hpp"
#include "launcher/package_buffer.hpp"

namespace orvo {

struct Package {
    PackageBuffer bytes;
    std::string sha256;  // of all of `bytes`, kept part included
    bool over_https = false;  // its request chain ended on https
};

struct DownloadSettings {
    HttpSettings http;
    std::chrono::seconds partial_max_age;
};

// The package at `url` for `version`, or the failure report text ("Download failed: {}",
// "Read failed: {}"). `on_progress` gets the fraction of the whole package held so far.
std::expected<Package, std::string> download_package(const std::string& url,
                                                     std::string_view version,
                                                     const std::function<void(float)>& on_progress,
                                                     const DownloadSettings& settings,
                                                     std::ostream& log);

// Where the bytes of `version` are kept between attempts; gone once they are not needed.
void forget_partial_download(std::string_view version);

}  // namespace orvo
