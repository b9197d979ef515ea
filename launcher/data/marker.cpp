#include "launcher/data/marker.hpp"

#include <filesystem>
#include <system_error>

#include "launcher/data/paths.hpp"
#include "launcher/disk/atomic_file.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/platform.hpp"
#include "launcher/support/text.hpp"

namespace orvo {
namespace fs = std::filesystem;

std::optional<std::string> read_current_version() {
    auto text = read_file(current_marker_path());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto version = trim_unicode_space(*text);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

std::expected<void, std::string> write_current_version(std::string_view version) {
    std::error_code ec;
    fs::path folder = data_dir();
    create_private_directories(folder, ec);
    if (ec) return std::unexpected(platform::error_text(ec));
    return write_file_atomically(folder / current_marker_path().filename(), version);
}

}  // namespace orvo
