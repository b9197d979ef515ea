#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/http.hpp"
#include "launcher/partial_download.hpp"
#include "launcher/tar_extract.hpp"

namespace orvo {

inline constexpr std::size_t READ_CHUNK = 65536;
inline constexpr std::size_t PROGRESS_STEP = 102400;
inline constexpr std::size_t NO_LENGTH_RESERVE = 4194304;
// An announced length is trusted only this far up front; beyond it the buffer grows as bytes
// arrive.
inline constexpr std::size_t MAX_RESERVE = std::size_t{256} << 20;

// The announced length from a Content-Length value: an optional "+" then digits only, within
// 64 bits; anything else announces no length.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

struct InstallSettings {
    HttpSettings package = package_request();
    HttpSettings checksum = document_request();
    std::ostream* log = &std::cerr;  // the progress lines; nullptr writes none
    ExtractLimits limits;
    // A partial download older than this starts again from zero.
    std::chrono::seconds partial_max_age = PARTIAL_MAX_AGE;
};

// Downloads, verifies, unpacks, marks current and prunes. Returns the installed version, or the
// failure report text. `on_progress` gets the fraction of the whole package held so far, kept
// part of an earlier attempt included (0.0 when no length was announced).
std::expected<std::string, std::string> install_package(
    const std::string& url, const std::string& version,
    const std::function<void(float)>& on_progress, const InstallSettings& settings = {});

}  // namespace orvo
