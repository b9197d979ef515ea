#include "desktop/app/held_back.hpp"

#include <system_error>

#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/disk/atomic_file.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/support/text.hpp"

namespace skyloom {

namespace fs = std::filesystem;

namespace {

// A version name and a line end; anything longer is not ours.
constexpr std::uintmax_t MAX_HELD_BACK_BYTES = 256;

}  // namespace

fs::path held_back_path() {
    return orvo::data_dir() / "orvo-cli.held-back";
}

std::optional<std::string> read_held_back() {
    try {
        const fs::path path = held_back_path();
        if (orvo::entry_type(path) != fs::file_type::regular) return std::nullopt;
        std::error_code ec;
        if (fs::hard_link_count(path, ec) != 1 || ec) return std::nullopt;
        if (fs::file_size(path, ec) > MAX_HELD_BACK_BYTES || ec) return std::nullopt;
        auto bytes = orvo::read_file(path);
        if (!bytes || bytes->size() > MAX_HELD_BACK_BYTES || !orvo::is_valid_utf8(*bytes))
            return std::nullopt;
        const std::string version(orvo::trim_unicode_space(*bytes));
        if (!orvo::is_version_name(version)) return std::nullopt;
        return version;
    } catch (...) {
        return std::nullopt;
    }
}

void hold_back(std::string_view version) {
    // The rename of the atomic write replaces a link at the name; it never writes through it.
    (void)orvo::write_file_atomically(held_back_path(), std::string(version) + "\n");
}

void clear_held_back() {
    (void)orvo::remove_entry(held_back_path());
}

}  // namespace skyloom
