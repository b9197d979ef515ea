/*
 * Keeps each installed version in a folder of its own and replaces it as a whole. A new version is
 * unpacked in a staging folder next to the others, then put_in_place flushes it to disk and
 * renames it to its final name, so unfinished contents never appear under a version name. Work
 * folders left by an interrupted run are found by their prefixes and removed. Pruning ranks the
 * version folders by number and deletes those beyond the newest few, sparing the current one.
 */
#include "launcher/version_store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "launcher/entry_names.hpp"
#include "launcher/folder_tree.hpp"
#include "launcher/paths.hpp"
#include "launcher/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;

namespace {

// An optional "+" and one or more decimal digits that fit 32 bits; everything else is 0.
std::uint32_t piece_number(std::string_view piece) {
    // One sign is dropped: "+7" is 7, while "++7" and "7-beta" are 0.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A number beyond 32 bits, such as 4294967296, ends here as 0.
    if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

// Work folders: one being unpacked, and a replaced version on its way out.
constexpr std::string_view STAGING_PREFIX = ".staging-";
// The leading dot of both prefixes is what check_version_name refuses, so a work folder can never
// be listed or pruned as a version.
constexpr std::string_view REPLACED_PREFIX = ".replaced-";

// Real folders with version names, in listing order; links, files and work folders are left
// alone.
std::optional<std::vector<std::string>> list_version_folders(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        // The status of the entry itself, not of what it points to, so a link to a folder is not
        // taken for a version.
        auto status = it->symlink_status(entry_ec);
        if (entry_ec || status.type() != fs::file_type::directory) continue;
        auto name = platform::to_utf8(it->path().filename());
        if (name && is_version_name(*name)) names.push_back(*name);
    }
    // A failed increment also ends the loop, so the error shows only here. A partial list is
    // thrown away, as ranking it could pick the wrong folders.
    if (ec) return std::nullopt;
    return names;
}

// A name below versions_dir for a work folder that nothing holds yet.
std::optional<fs::path> free_work_name(std::string_view prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            versions_dir() / (std::string(prefix) + std::to_string(random()));
        std::error_code ec;
        // A dangling link counts as taken, because links are not followed. The name is free only
        // at this moment; whoever uses it must still cope with finding it occupied.
        if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
    }
    return std::nullopt;
}

// Makes the new folder entry, and the folders above it that may be new, survive a power cut.
void flush_folders_up_to_data_dir() {
    // Goes from the inside out, after the rename. The results are ignored because the version is
    // already in place by then.
    for (const auto& folder : {versions_dir(), versions_dir().parent_path(), data_dir()})
        (void)flush_to_disk(folder);
}

// The way without an atomic swap: the old folder steps aside and comes back if the new one
// cannot take its place.
std::expected<void, std::string> replace_folder(const fs::path& staging, const fs::path& target) {
    auto aside = free_work_name(REPLACED_PREFIX);
    if (!aside) return std::unexpected("no free name for the replaced folder");
    std::error_code ec;
    // The old folder has to move first, since a rename cannot replace a folder that has contents.
    // It is deleted only after the new one has taken the name.
    fs::rename(target, *aside, ec);
    if (ec) return std::unexpected(ec.message());
    fs::rename(staging, target, ec);
    if (ec) {
        std::error_code ignored;
        // Puts the old version back. The error of the second rename is the one reported, whether
        // or not this succeeds.
        fs::rename(*aside, target, ignored);
        return std::unexpected(ec.message());
    }
    (void)remove_tree(*aside);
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
                                            std::string_view current) {
    std::vector<std::string> ranked = names_in_listing_order;
    std::stable_sort(ranked.begin(), ranked.end(), [](const std::string& a, const std::string& b) {
        return version_key(a) > version_key(b);
    });
    std::vector<std::string> doomed;
    // The first KEEP_VERSIONS places stay whatever they are. With 1.4, 1.3, 1.2, 1.1 and 1.0 and
    // `current` 1.0, only 1.1 is removed and four folders remain, because `current` is spared
    // outside the quota.
    for (std::size_t i = KEEP_VERSIONS; i < ranked.size(); ++i)
        if (ranked[i] != current) doomed.push_back(ranked[i]);
    return doomed;
}

void prune_old_versions(std::string_view current, std::ostream& log) {
    try {
        fs::path folder = versions_dir();
        auto names = list_version_folders(folder);
        // Without a complete listing nothing is deleted.
        if (!names) return;
        for (const auto& name : versions_to_remove(*names, current)) {
            log << "  Removing old version cli: " << name << "\n";
            log.flush();
            (void)remove_tree(folder / platform::from_utf8(name));
        }
    } catch (const std::exception&) {
        // Pruning is housekeeping after a finished installation; it never fails the caller.
    }
}

std::expected<fs::path, std::string> create_staging_folder() {
    std::error_code ec;
    fs::create_directories(versions_dir(), ec);
    if (ec) return std::unexpected(ec.message());
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto staging = free_work_name(STAGING_PREFIX);
        if (!staging) break;
        // False without an error means that the folder already exists. It may belong to another
        // process, so it is never reused; a new name is tried instead.
        if (!fs::create_directory(*staging, ec)) {
            if (ec) return std::unexpected(ec.message());
            continue;  // taken since it was looked at
        }
        // Only the owner may enter while the contents are incomplete. If that cannot be set, the
        // still empty folder is removed again.
        fs::permissions(*staging, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(*staging, ignored);
            return std::unexpected(ec.message());
        }
        return *staging;
    }
    return std::unexpected("no free name for the unpacking folder");
}

// Takes every work folder, including one in use, so it has to run before create_staging_folder and
// not during an installation. The paths are collected first because deleting entries while the
// folder is being listed could disturb the listing.
void remove_staging_leftovers() {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(versions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = platform::to_utf8(it->path().filename());
        if (name && (name->starts_with(STAGING_PREFIX) || name->starts_with(REPLACED_PREFIX)))
            leftovers.push_back(it->path());
    }
    for (const auto& leftover : leftovers) (void)remove_tree(leftover);
}

std::expected<void, std::string> put_in_place(const fs::path& staging, std::string_view version) {
    // The contents must reach the disk before the rename does; otherwise a power cut could leave
    // the version's name on incomplete files.
    if (auto flushed = flush_tree(staging); !flushed) return flushed;
    const fs::path target = version_dir(version);
    std::error_code ec;
    // A free name needs just one rename. An occupied one, even by a link, is first tried as an
    // exchange, after which `staging` holds the old contents; if that is refused, replace_folder
    // does it in two steps.
    if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) {
        fs::rename(staging, target, ec);
        if (ec) return std::unexpected(ec.message());
    } else if (exchange_paths(staging, target)) {
        (void)remove_tree(staging);  // now the old folder; a leftover goes at the next install
    } else if (auto replaced = replace_folder(staging, target); !replaced) {
        return replaced;
    }
    flush_folders_up_to_data_dir();
    return {};
}

}  // namespace orvo
