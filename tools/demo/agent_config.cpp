#include "tools/demo/agent_config.hpp"

#include <nlohmann/json.hpp>

#include "launcher/data/paths.hpp"
#include "launcher/disk/atomic_file.hpp"

namespace demo {
namespace {

using nlohmann::json;

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The current object of orvo.json; a missing file, invalid JSON or a non-object start afresh,
// as the desktop program does, but a file that exists and cannot be read is a failure.
std::expected<json, std::string> load_config_object() {
    const auto path = orvo::config_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return json::object();
    auto text = orvo::read_file(path);
    if (!text) return std::unexpected("Failed to read config: " + text.error());
    json value = json::parse(*text, nullptr, false);
    if (!value.is_object()) return json::object();
    return value;
}

}  // namespace

std::optional<std::string> read_token() {
    auto text = orvo::read_file(orvo::config_path());
    if (!text) return std::nullopt;
    json value = json::parse(*text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("token");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    std::string token = it->get<std::string>();
    if (is_blank(token)) return std::nullopt;
    return token;
}

std::expected<void, std::string> store_token(const std::string& token) {
    std::error_code ec;
    std::filesystem::create_directories(orvo::data_dir(), ec);
    if (ec) return std::unexpected("Create dir failed: " + ec.message());
    auto config = load_config_object();
    if (!config) return std::unexpected(config.error());
    (*config)["token"] = token;
    auto written = orvo::write_file_atomically(orvo::config_path(), config->dump(2));
    if (!written) return std::unexpected("Write config failed: " + written.error());
    return {};
}

}  // namespace demo
