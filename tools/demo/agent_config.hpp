#pragma once

#include <expected>
#include <optional>
#include <string>

namespace demo {

// The token in orvo.json when it is a non-blank string; anything unreadable counts as absent.
std::optional<std::string> read_token();

// Sets `token` in orvo.json, keeping every other member, and replaces the file atomically in
// the form the desktop program writes (two-space indent, sorted keys, no final line break).
std::expected<void, std::string> store_token(const std::string& token);

}  // namespace demo
