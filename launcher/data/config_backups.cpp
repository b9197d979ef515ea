#include "launcher/data/config_backups.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "launcher/disk/atomic_file.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/support/text.hpp"

namespace orvo {
namespace fs = std::filesystem;

namespace {

// Numbers beyond this are not ours; reaching it means a full set of names, not a wrap-around.
constexpr std::uint64_t LAST_NUMBER = 999'999'999;
// Another writer may take the chosen name between the listing and the creation.
constexpr int CREATE_ATTEMPTS = 100;

struct Backup {
    std::uint64_t number = 0;
    fs::path path;
    bool regular = false;
};

fs::path first_backup_path(const fs::path& config) {
    fs::path path = config;
    path += ".bak";
    return path;
}

fs::path backup_path(const fs::path& config, std::uint64_t number) {
    fs::path path = first_backup_path(config);
    if (number > 0) path += "." + std::to_string(number);
    return path;
}

// `orvo.json.bak` is 0, `orvo.json.bak.<n>` is n (digits only, no leading zero).
std::optional<std::uint64_t> backup_number(const fs::path::string_type& name,
                                           const fs::path::string_type& first) {
    if (name == first) return 0;
    const auto prefix = first + fs::path(".").native();
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
    std::uint64_t number = 0;
    for (auto c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

// Every name that looks like a backup, whatever it is, newest first.
std::vector<Backup> list_backups(const fs::path& config) {
    std::vector<Backup> found;
    const auto first = first_backup_path(config).filename().native();
    const fs::path folder = config.parent_path().empty() ? fs::path(".") : config.parent_path();
    const auto entries = list_folder(folder);
    if (!entries) return found;
    for (const auto& entry : *entries) {
        auto number = backup_number(entry.path.filename().native(), first);
        if (!number) continue;
        found.push_back({*number, entry.path, entry.type == fs::file_type::regular});
    }
    std::ranges::sort(found, std::greater{}, &Backup::number);
    return found;
}

constexpr bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view skip_json_space(std::string_view text) {
    while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
    return text;
}

// The string literal `text` starts with, quotes included, when it is closed.
std::optional<std::string_view> string_literal(std::string_view text) {
    if (!text.starts_with('"')) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return text.substr(0, i + 1);
    }
    return std::nullopt;
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != text.npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The tokens a damaged file holds, read leniently, or nothing when that cannot be told for
// sure. Each `"token"` must be a key with a whole string value; a mention of `token` anywhere
// else, or a \u escape (through which a key may spell it), makes the file's tokens unknown.
std::optional<std::set<std::string>> tokens_in(std::string_view bytes) {
    constexpr std::string_view KEY = "\"token\"";
    if (bytes.find("\\u") != bytes.npos) return std::nullopt;
    std::set<std::string> tokens;
    std::size_t keys = 0;
    for (auto at = bytes.find(KEY); at != bytes.npos; at = bytes.find(KEY, at + KEY.size())) {
        ++keys;
        auto rest = skip_json_space(bytes.substr(at + KEY.size()));
        if (!rest.starts_with(':')) return std::nullopt;
        auto literal = string_literal(skip_json_space(rest.substr(1)));
        if (!literal) return std::nullopt;
        auto value = nlohmann::json::parse(*literal, nullptr, false);
        if (!value.is_string()) return std::nullopt;
        auto token = value.get<std::string>();
        if (!trim_unicode_space(token).empty()) tokens.insert(std::move(token));
    }
    if (count_of(bytes, "token") != keys) return std::nullopt;
    return tokens;
}

bool already_kept(const std::vector<Backup>& backups, std::string_view bytes) {
    return std::ranges::any_of(backups, [&](const Backup& backup) {
        if (!backup.regular) return false;
        auto kept = read_file(backup.path);
        return kept && *kept == bytes;
    });
}

// The newest KEEP_BACKUPS stay; an older one goes only when every token it holds is in a newer
// one that stays, so no token this program ever rescued is lost by it. Whatever is not a
// regular file is not ours to remove.
void remove_surplus(const fs::path& config) {
    std::set<std::string> held;
    std::size_t kept = 0;
    for (const auto& backup : list_backups(config)) {
        if (!backup.regular) continue;
        auto bytes = read_file(backup.path);
        auto tokens = bytes ? tokens_in(*bytes) : std::nullopt;
        const bool covered =
            tokens && std::ranges::all_of(*tokens, [&](const auto& t) { return held.contains(t); });
        if (kept < KEEP_BACKUPS || !covered) {
            ++kept;
            if (tokens) held.insert(tokens->begin(), tokens->end());
            continue;
        }
        (void)remove_entry(backup.path);
    }
}

}  // namespace

std::expected<void, std::string> keep_config_backup(const fs::path& config,
                                                    std::string_view bytes) {
    if (std::ranges::all_of(bytes, is_json_space)) return {};
    auto backups = list_backups(config);
    if (already_kept(backups, bytes)) return {};
    std::uint64_t number = backups.empty() ? 0 : backups.front().number + 1;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS && number <= LAST_NUMBER; ++attempt, ++number) {
        auto created = create_file_exclusively(backup_path(config, number), bytes);
        if (!created) return std::unexpected(created.error());
        if (*created) {
            remove_surplus(config);
            return {};
        }
    }
    return std::unexpected(std::string("no free backup name"));
}

}  // namespace orvo
