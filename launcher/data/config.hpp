#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvo {

inline constexpr std::string_view DEFAULT_SERVER_URL = "https://api.skyloom.example";

// Readers never fail: anything unreadable counts as absent.
std::string load_server_url();
bool has_server_url();
bool has_token();

struct Saved {
    bool operator==(const Saved&) const = default;
};
struct NothingToSave {
    bool operator==(const NothingToSave&) const = default;
};
struct SaveFailed {
    std::string message;
    bool operator==(const SaveFailed&) const = default;
};
using SaveOutcome = std::variant<Saved, NothingToSave, SaveFailed>;

SaveOutcome save_server_url(std::string_view typed);

}  // namespace orvo
