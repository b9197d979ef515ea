#include "launcher/data/version_store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/entry_names.hpp"
#include "launcher/support/platform.hpp"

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

// Work folders: one being unpacked, and a replaced version on its way out.
constexpr std::string_view STAGING_PREFIX = ".staging-";
constexpr std::string_view REPLACED_PREFIX = ".replaced-";

// Real folders with version names, in listing order; links, files and work folders are left
// alone.
std::optional<std::vector<std::string>> list_version_folders(const fs::path& folder) {
    auto found = list_folder(folder);
    if (!found) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : *found) {
        if (entry.type != fs::file_type::directory) continue;
        auto name = platform::to_utf8(entry.path.filename());
        if (name && is_version_name(*name)) names.push_back(*name);
    }
    return names;
}

// versions_dir in the form every call below takes, however deep the data folder lies.
fs::path versions_folder() {
    return platform::long_path(versions_dir());
}

// A name for a work folder in versions_dir that nothing holds yet.
std::optional<fs::path> free_work_name(std::string_view prefix, std::string_view suffix = {}) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = platform::from_utf8(std::string(prefix) + std::to_string(random()) +
                                                  std::string(suffix));
        if (entry_type(versions_folder() / name) == fs::file_type::not_found) return name;
    }
    return std::nullopt;
}

// Makes the new folder entry, and the folders above it that may be new, survive a power cut.
std::expected<void, std::string> flush_folders_up_to_data_dir() {
    for (const auto& folder : {versions_dir(), versions_dir().parent_path(), data_dir()})
        if (auto flushed = flush_to_disk(platform::long_path(folder)); !flushed) return flushed;
    return {};
}

// The version a replaced folder was, from its name ".replaced-<number>-<version>".
std::optional<std::string> replaced_version(std::string_view name) {
    if (!name.starts_with(REPLACED_PREFIX)) return std::nullopt;
    name.remove_prefix(REPLACED_PREFIX.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::string_view version = name.substr(dash + 1);
    if (!is_version_name(version)) return std::nullopt;
    return std::string(version);
}

// The version whose folder is missing while the marker names it: only a replaced copy of it
// can give it back, so that copy must stay.
std::optional<std::string> marked_version_without_folder() {
    auto marked = read_current_version();
    if (!marked || !is_version_name(*marked)) return std::nullopt;
    if (entry_type(versions_folder() / platform::from_utf8(*marked)) != fs::file_type::not_found)
        return std::nullopt;
    return marked;
}

// The way without an atomic swap: the old folder steps aside under a name that says which
// version it is, and comes back if the new one cannot take its place. Killed between the two
// steps, the next installation or start finds it by that name (restore_current_version).
std::expected<void, std::string> replace_folder(const fs::path& staging, const fs::path& target,
                                                std::string_view version) {
    auto aside = free_work_name(REPLACED_PREFIX, "-" + std::string(version));
    if (!aside) return std::unexpected("no free name for the replaced folder");
    const fs::path aside_path = versions_folder() / *aside;
    if (auto ec = rename_entry(target, aside_path))
        return std::unexpected(platform::error_text(ec));
    if (auto ec = rename_entry(staging, target)) {
        (void)rename_entry(aside_path, target);
        return std::unexpected(platform::error_text(ec));
    }
    // The old copy goes only once the new folder's name is on the disk.
    if (auto flushed = flush_to_disk(versions_folder()); !flushed) return flushed;
    (void)remove_tree(aside_path);
    return {};
}

}  // namespace

std::expected<void, std::string> check_version_name(std::string_view version) {
    if (!is_portable_name(version) || version.starts_with('.'))
        return std::unexpected("Invalid version: \"" + std::string(version) + "\"");
    return {};
}

bool is_version_name(std::string_view folder_name) {
    return check_version_name(folder_name).has_value();
}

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
                                            std::string_view current, std::string_view previous) {
    std::vector<std::string> ranked = names_in_listing_order;
    std::stable_sort(ranked.begin(), ranked.end(), [](const std::string& a, const std::string& b) {
        return version_key(a) > version_key(b);
    });
    std::vector<std::string> doomed;
    for (std::size_t i = KEEP_VERSIONS; i < ranked.size(); ++i)
        // An empty previous means there is none; it never spares a folder of that name.
        if (ranked[i] != current && (previous.empty() || ranked[i] != previous))
            doomed.push_back(ranked[i]);
    return doomed;
}

void prune_old_versions(std::string_view current, std::ostream& log, std::string_view previous) {
    try {
        // The marker decides what starts, whatever the caller believes it says; one that is
        // there but cannot be read may name any version, so then nothing goes.
        const auto marked = read_current_version();
        if (!marked && entry_type(current_marker_path()) != fs::file_type::not_found) return;
        const fs::path folder = versions_folder();
        auto names = list_version_folders(folder);
        if (!names) return;
        for (const auto& name : versions_to_remove(*names, current, previous)) {
            if (name == marked) continue;
            log << "  Removing old version cli: " << name << "\n";
            log.flush();
            const fs::path version = folder / platform::from_utf8(name);
            // The agent goes first: while it runs from this folder, nothing in it is touched.
            open_up_folder(version);
            if (remove_program_file(version / platform::from_utf8(AGENT_EXECUTABLE)))
                (void)remove_tree(version);
        }
    } catch (const std::exception&) {
        // Pruning is housekeeping after a finished installation; it never fails the caller.
    }
}

// Checked again after making a folder: something may have taken the name in between.
std::expected<void, std::string> prepare_versions_folders() {
    std::error_code ec;
    create_private_directories(data_dir(), ec);
    if (ec) return std::unexpected(platform::error_text(ec));
    for (const auto& folder : {versions_dir().parent_path(), versions_dir()}) {
        if (entry_type(platform::long_path(folder)) == fs::file_type::not_found) {
            create_private_directories(folder, ec);
            if (ec) return std::unexpected(platform::error_text(ec));
        }
        if (auto own = check_own_folder(platform::long_path(folder)); !own) return own;
    }
    return {};
}

std::expected<fs::path, std::string> create_staging_folder() {
    std::error_code ec;
    create_private_directories(versions_dir(), ec);
    if (ec) return std::unexpected(platform::error_text(ec));
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto name = free_work_name(STAGING_PREFIX);
        if (!name) break;
        auto created = create_folder(versions_folder() / *name);
        if (!created) return std::unexpected(platform::error_text(created.error()));
        if (*created) return versions_dir() / *name;
        // taken since it was looked at
    }
    return std::unexpected("no free name for the unpacking folder");
}

void restore_current_version() {
    try {
        const auto missing = marked_version_without_folder();
        if (!missing) return;
        auto found = list_folder(versions_folder());
        if (!found) return;
        for (const auto& entry : *found) {
            const auto name = platform::to_utf8(entry.path.filename());
            if (entry.type != fs::file_type::directory || !name ||
                replaced_version(*name) != missing)
                continue;
            if (rename_entry(entry.path, versions_folder() / platform::from_utf8(*missing))) return;
            (void)flush_to_disk(versions_folder());
            return;
        }
    } catch (const std::exception&) {
        // Nothing was moved; the next installation or start tries again.
    }
}

void remove_staging_leftovers() {
    restore_current_version();
    const auto needed = marked_version_without_folder();
    auto found = list_folder(versions_folder());
    if (!found) return;
    for (const auto& entry : *found) {
        const auto name = platform::to_utf8(entry.path.filename());
        if (!name) continue;
        const bool staging = name->starts_with(STAGING_PREFIX);
        const bool replaced = name->starts_with(REPLACED_PREFIX);
        if (replaced && needed && replaced_version(*name) == needed) continue;
        if (staging || replaced) (void)remove_tree(entry.path);
    }
}

std::expected<void, std::string> put_in_place(const fs::path& staging, std::string_view version,
                                              bool flushed) {
    if (!flushed) {
        if (auto flush = flush_tree(staging); !flush) return flush;
    }
    const fs::path from = platform::long_path(staging);
    const fs::path target = platform::long_path(version_dir(version));
    if (entry_type(target) == fs::file_type::not_found) {
        if (auto ec = rename_entry(from, target)) return std::unexpected(platform::error_text(ec));
    } else if (exchange_paths(from, target)) {
        (void)remove_tree(from);  // now the old folder; a leftover goes at the next install
    } else if (auto replaced = replace_folder(from, target, version); !replaced) {
        return replaced;
    }
    return flush_folders_up_to_data_dir();
}

}  // namespace orvo
