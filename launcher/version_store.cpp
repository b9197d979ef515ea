#include "launcher/version_store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "launcher/paths.hpp"
#include "launcher/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;

namespace {

// An optional "+" and one or more decimal digits that fit 32 bits; everything else is 0.
std::uint32_t piece_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

// Real folders with Unicode names, in listing order; links and files are left alone.
std::optional<std::vector<std::string>> list_version_folders(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        auto status = it->symlink_status(entry_ec);
        if (entry_ec || status.type() != fs::file_type::directory) continue;
        if (auto name = platform::to_utf8(it->path().filename())) names.push_back(*name);
    }
    if (ec) return std::nullopt;
    return names;
}

}  // namespace

VersionKey version_key(std::string_view folder_name) {
    VersionKey key{0, 0, 0};
    std::size_t index = 0;
    while (index < key.size()) {
        auto dot = folder_name.find('.');
        key[index++] = piece_number(folder_name.substr(0, dot));
        if (dot == std::string_view::npos) break;
        folder_name.remove_prefix(dot + 1);
    }
    return key;
}

std::vector<std::string> versions_to_remove(const std::vector<std::string>& names_in_listing_order,
                                            std::string_view current) {
    std::vector<std::string> ranked = names_in_listing_order;
    std::stable_sort(ranked.begin(), ranked.end(), [](const std::string& a, const std::string& b) {
        return version_key(a) > version_key(b);
    });
    std::vector<std::string> doomed;
    for (std::size_t i = KEEP_VERSIONS; i < ranked.size(); ++i)
        if (ranked[i] != current) doomed.push_back(ranked[i]);
    return doomed;
}

void prune_old_versions(std::string_view current, std::ostream& log) {
    try {
        fs::path folder = versions_dir();
        auto names = list_version_folders(folder);
        if (!names) return;
        for (const auto& name : versions_to_remove(*names, current)) {
            log << "  Removing old version cli: " << name << "\n";
            log.flush();
            std::error_code ignored;
            fs::remove_all(folder / platform::from_utf8(name), ignored);
        }
    } catch (const std::exception&) {
        // Pruning is housekeeping after a finished installation; it never fails the caller.
    }
}

}  // namespace orvo
