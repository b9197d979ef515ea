#pragma once

// Fetches the package into the one kept file of the version in flight, hashing it as it
// arrives, so that a download that breaks off continues from there the next time.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/net/http.hpp"
#include "launcher/package/partial_download.hpp"

namespace orvo {

// How many bytes the download takes between two progress reports.
inline constexpr std::size_t PROGRESS_STEP = 102400;

struct Package {
    PartialFile file;         // holds the whole package
    std::string sha256;       // of all of it, kept part included
    bool over_https = false;  // its request chain ended on https
};

// Where the package's bytes go besides the kept file, in order and in large blocks, kept part
// first, each block once it is written to the kept file.
struct PackageSink {
    std::function<void(std::vector<std::byte>)> take;
    // What was taken so far is void: the package comes again from its first byte.
    std::function<void()> restart;
};

struct DownloadSettings {
    HttpSettings http;
    std::chrono::seconds partial_max_age;
    PackageSink* sink = nullptr;
};

// The package at `url` for `version`, flushed to the disk, or the failure report text
// ("Download failed: {}", "Read failed: {}", or "Write failed: {}" when the disk refused it;
// what arrived before stays kept, as after any break). `on_progress` gets the fraction of the whole
// package held so far, never more than 1. Kept files of other versions are removed first.
std::expected<Package, std::string> download_package(const std::string& url,
                                                     std::string_view version,
                                                     const std::function<void(float)>& on_progress,
                                                     const DownloadSettings& settings,
                                                     std::ostream& log);

}  // namespace orvo
