#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace demo {

// What the running agent last learnt from the server, kept in the data folder so that a
// separate `status` run can answer from it.
struct AgentState {
    std::optional<std::int64_t> last_ok_ms;  // wall-clock time of the last accepted heartbeat
    std::int64_t last_attempt_ms = 0;
    std::string last_error;  // empty after a success; never holds the token
};

// A heartbeat older than this no longer counts as connected.
inline constexpr std::int64_t CONNECTED_WITHIN_MS = 5000;

std::filesystem::path state_path();
std::int64_t now_ms();

// Written atomically: `status` may read at any moment.
std::expected<void, std::string> save_state(const AgentState& state);
std::optional<AgentState> load_state();
void clear_state();

bool is_connected(const std::optional<AgentState>& state, std::int64_t now);

}  // namespace demo
