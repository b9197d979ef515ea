#pragma once

// The bytes of an orvo.json that must be replaced because no reader can take it: they may hold
// the device's token, which only the agent can write again (by pairing anew).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

// Backups kept whatever they hold; older ones stay only while they may hold a token that no
// newer kept backup holds.
inline constexpr std::size_t KEEP_BACKUPS = 5;

// Keeps `bytes`, the content of `config`, as a new backup beside it: `orvo.json.bak` for the
// first, then `orvo.json.bak.1`, `.2`, … (the highest number is the newest). An earlier backup
// is never rewritten. Blank bytes, or bytes a backup already holds, need no new one. Then
// surplus backups are removed (KEEP_BACKUPS).
std::expected<void, std::string> keep_config_backup(const std::filesystem::path& config,
                                                    std::string_view bytes);

}  // namespace orvo
