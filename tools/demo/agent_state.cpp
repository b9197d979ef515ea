/*
 * Keeps the agent's last heartbeat result in a JSON file in the data folder and decides from it
 * whether the agent counts as connected. One process writes with save_state and removes with
 * clear_state, while another may call load_state and pass the result to is_connected. Times are
 * wall-clock milliseconds, since a steady clock's readings are not meant to be compared between
 * processes.
 */
#include "tools/demo/agent_state.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "launcher/data/paths.hpp"
#include "launcher/disk/atomic_file.hpp"

namespace demo {

using nlohmann::json;

std::filesystem::path state_path() {
    return orvo::data_dir() / "demo-agent-state.json";
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::expected<void, std::string> save_state(const AgentState& state) {
    json value = {{"last_attempt_ms", state.last_attempt_ms}, {"last_error", state.last_error}};
    // Null marks that no heartbeat has succeeded yet; load_state skips it as a non-integer and
    // leaves the field empty.
    value["last_ok_ms"] = state.last_ok_ms ? json(*state.last_ok_ms) : json(nullptr);
    std::error_code ec;
    std::filesystem::create_directories(orvo::data_dir(), ec);
    if (ec) return std::unexpected("Create dir failed: " + ec.message());
    // The error text may contain invalid UTF-8, on which a default dump would throw; here such
    // bytes are replaced.
    return orvo::write_file_atomically(state_path(),
                                       value.dump(2, ' ', false, json::error_handler_t::replace));
}

std::optional<AgentState> load_state() {
    auto text = orvo::read_file(state_path());
    if (!text) return std::nullopt;
    // With exceptions turned off, broken JSON yields a discarded value, which fails the object
    // test like any other non-object.
    json value = json::parse(*text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    AgentState state;
    if (auto it = value.find("last_ok_ms"); it != value.end() && it->is_number_integer())
        state.last_ok_ms = it->get<std::int64_t>();
    if (auto it = value.find("last_attempt_ms"); it != value.end() && it->is_number_integer())
        state.last_attempt_ms = it->get<std::int64_t>();
    if (auto it = value.find("last_error"); it != value.end() && it->is_string())
        state.last_error = it->get<std::string>();
    return state;
}

void clear_state() {
    // A file that is already gone is no error, and other failures are dropped.
    std::error_code ignored;
    std::filesystem::remove(state_path(), ignored);
}

bool is_connected(const std::optional<AgentState>& state, std::int64_t now) {
    if (!state || !state->last_ok_ms) return false;
    // A little slack forward covers the two processes reading the clock a moment apart.
    std::int64_t age = now - *state->last_ok_ms;
    // Ages from -1000 to 5000 ms count, both ends included: a success 5000 ms ago is connected,
    // one 5001 ms ago is not.
    return age >= -1000 && age <= CONNECTED_WITHIN_MS;
}

}  // namespace demo
