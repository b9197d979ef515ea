// orvo.json and the marker are shared with the agent and may be edited by hand. The input is
// written as both files into a scratch data folder; every reader must take it, and saving the
// server address must keep what a readable file held, leave valid JSON and no temporary file.

#include "launcher/data/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "fuzz/fuzz_support.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/support/bounded_json.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view SAVED_URL = "https://vendor.example/base";

// Well inside the readers' nesting limit: a file this shallow must be read as it is.
constexpr int PLAIN_DEPTH = 64;

const fs::path& data_folder() {
    static const fs::path folder = [] {
        fs::path made = fuzz::make_scratch_dir();
        setenv(std::string(orvo::DATA_DIR_ENV).c_str(), made.c_str(), 1);
        return made;
    }();
    return folder;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fuzz::fail("cannot write into the scratch data folder");
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's object as an independent strict reader sees it, when it is one of modest depth.
std::optional<json> plain_object(std::string_view text) {
    bool too_deep = false;
    json::parser_callback_t guard = [&too_deep](int depth, json::parse_event_t, json&) {
        too_deep = too_deep || depth > PLAIN_DEPTH;
        return !too_deep;
    };
    json value = json::parse(text, guard, false);
    if (too_deep || value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

void check_no_leftovers() {
    const std::set<std::string> allowed = {"orvo.json", "orvo.json.bak", "orvo-cli-current"};
    for (const auto& name : names_in(data_folder()))
        fuzz::require(allowed.contains(name), "no temporary file is left");
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == text.npos;
}

// What the reader cannot take is replaced, but its bytes stay beside it, owner-only. The folder
// starts empty, so the backup is the first one; blank bytes hold nothing to keep.
void check_backup(std::string_view original) {
    const fs::path backup = orvo::config_path().string() + ".bak";
    const auto read = orvo::parse_bounded_json(original);
    const bool readable = read && read->is_object();
    std::error_code ec;
    const auto status = fs::symlink_status(backup, ec);
    if (readable || is_blank(original)) {
        fuzz::require(status.type() == fs::file_type::not_found, "no backup is needed");
        return;
    }
    fuzz::require(status.type() == fs::file_type::regular && read_bytes(backup) == original,
                  "a replaced file's bytes are kept");
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    fuzz::require(status.permissions() == owner_only, "the backup is owner-only");
}

void check_saved(std::string_view original, bool had_token) {
    const std::string text = read_bytes(orvo::config_path());
    const json saved = json::parse(text, nullptr, false);
    fuzz::require(saved.is_object(), "orvo.json stays one JSON object");
    fuzz::require(saved.value("server_url", "") == SAVED_URL, "the address is saved");
    if (auto before = plain_object(original)) {
        (*before)["server_url"] = SAVED_URL;
        fuzz::require(saved == *before, "every other member survives");
    }
    fuzz::require(orvo::has_token() == had_token, "the token survives");
    fuzz::require(orvo::load_server_url() == SAVED_URL, "the saved address reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    fuzz::empty_folder(data_folder());
    write_bytes(orvo::config_path(), bytes);
    write_bytes(orvo::current_marker_path(), bytes);

    (void)orvo::load_server_url();
    (void)orvo::has_server_url();
    (void)orvo::read_current_version();
    const bool had_token = orvo::has_token();

    // A file that is not UTF-8 text is refused, and must then be left as it was.
    const auto outcome = orvo::save_server_url(SAVED_URL);
    if (std::holds_alternative<orvo::Saved>(outcome)) {
        check_saved(bytes, had_token);
        check_backup(bytes);
    } else {
        fuzz::require(std::holds_alternative<orvo::SaveFailed>(outcome) &&
                          read_bytes(orvo::config_path()) == bytes,
                      "a failed save leaves orvo.json as it was");
    }
    check_no_leftovers();
    return 0;
}
