#include "launcher/data/config.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "launcher/data/config_backups.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/disk/atomic_file.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/bounded_json.hpp"
#include "launcher/support/platform.hpp"
#include "launcher/support/text.hpp"

namespace orvo {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::expected<std::string, std::string> read_utf8(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("invalid UTF-8"));
    return bytes;
}

// Invalid JSON, or JSON nested too deeply, reads as nothing.
std::optional<json> parse_json(const std::string& text) {
    auto value = parse_bounded_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The member `key` of orvo.json when it is a string; anything unreadable is absent.
std::optional<std::string> read_string_member(const char* key) {
    auto text = read_utf8(config_path());
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto member = value->find(key);
    if (member == value->end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

bool has_non_blank_member(const char* key) {
    auto value = read_string_member(key);
    return value && !trim_unicode_space(*value).empty();
}

// What save_server_url starts from: the object to update, and the file's bytes when the object
// cannot keep them (the file held no object this program can read).
struct ConfigStart {
    json object = json::object();
    std::optional<std::string> dropped;
};

std::expected<ConfigStart, std::string> load_config_object(const fs::path& path) {
    // Told without following a link first (and on Windows on the long form), so that a path the
    // standard library cannot look at is not taken for a missing file and written over.
    auto kind = entry_type(path);
    if (kind == fs::file_type::symlink) {
        std::error_code ec;
        kind = fs::status(path, ec).type();
    }
    if (kind == fs::file_type::not_found) return ConfigStart{};
    // Not the user's: nothing of it is kept, not even in a backup.
    if (is_other_users_file(path)) return ConfigStart{};
    auto text = read_utf8(path);
    if (!text) return std::unexpected("Failed to read config: " + text.error());
    auto value = parse_json(*text);
    // Anything but an object starts afresh: there is no member to keep in it.
    if (!value || !value->is_object()) return ConfigStart{.dropped = std::move(*text)};
    return ConfigStart{.object = std::move(*value), .dropped = std::nullopt};
}

// A file the reader cannot take (a comment, a trailing comma, a number out of range) may still
// hold the device's token: its bytes stay beside it before it is replaced.
std::expected<void, std::string> keep_backup(const fs::path& path, const std::string& bytes) {
    auto kept = keep_config_backup(path, bytes);
    if (!kept) return std::unexpected("Failed to back up config: " + kept.error());
    return {};
}

}  // namespace

std::string load_server_url() {
    auto value = read_string_member("server_url");
    if (!value) return std::string(DEFAULT_SERVER_URL);
    auto url = trim_unicode_space(trim_end_char(*value, '/'));
    if (url.empty()) return std::string(DEFAULT_SERVER_URL);
    return std::string(url);
}

bool has_server_url() {
    return has_non_blank_member("server_url");
}

bool has_token() {
    return has_non_blank_member("token");
}

// Blanks around the address, then trailing slashes, until neither is left: a single pass would
// save "x/ /" as "x/ ", with the trailing blank the saved address must never have.
static std::string_view normalise_server_url(std::string_view typed) {
    std::string_view url = typed;
    for (;;) {
        auto next = trim_end_char(trim_unicode_space(url), '/');
        if (next == url) return url;
        url = next;
    }
}

SaveOutcome save_server_url(std::string_view typed) {
    auto url = normalise_server_url(typed);
    if (url.empty()) return NothingToSave{};

    std::error_code ec;
    fs::path folder = data_dir();
    create_private_directories(folder, ec);
    if (ec) return SaveFailed{"Create dir failed: " + platform::error_text(ec)};

    fs::path path = folder / "orvo.json";
    auto config = load_config_object(path);
    if (!config) return SaveFailed{config.error()};

    std::string text;
    try {
        config->object["server_url"] = std::string(url);
        text = config->object.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return SaveFailed{"Write config failed: " + std::string(e.what())};
    }
    if (config->dropped) {
        if (auto kept = keep_backup(path, *config->dropped); !kept) return SaveFailed{kept.error()};
    }
    // It holds the token: owner-only, whatever was there before.
    auto written = write_private_file_atomically(path, text);
    if (!written) return SaveFailed{"Write config failed: " + written.error()};
    return Saved{};
}

}  // namespace orvo
