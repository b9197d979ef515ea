/*
 * Sends heartbeats to the vendor server in a loop and answers whether they are getting through.
 * The two roles run as separate processes and share nothing but the state file: run_foreground
 * saves the outcome of each attempt there, and run_status loads it and judges its age. A failed
 * heartbeat is recorded and tried again in the next round; it does not end the loop.
 */
#include "tools/demo/agent_run.hpp"

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "launcher/data/config.hpp"
#include "tools/demo/agent_config.hpp"
#include "tools/demo/agent_output.hpp"
#include "tools/demo/agent_state.hpp"
#include "tools/demo/server_address.hpp"

namespace demo {
namespace {

using namespace std::chrono_literals;

constexpr auto HEARTBEAT_INTERVAL = 1s;

// This is the kind of object a signal handler may portably write; the loops in run_foreground poll
// it.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

// One heartbeat against the server named in orvo.json, read afresh so a change is seen.
std::expected<void, std::string> send_heartbeat(const std::string& token) {
    auto address = parse_server_address(orvo::load_server_url());
    if (!address) return std::unexpected(address.error());
    auto client = make_client(*address);
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    auto result = client->Post(address->prefix + "/api/agent/heartbeat", headers, "", "text/plain");
    if (!result || result->status != 200)
        return std::unexpected("Heartbeat failed: " + describe_failure(result));
    return {};
}

// A failure leaves last_ok_ms alone, so one missed heartbeat does not turn the status to
// disconnected at once; that happens when the last success grows too old.
void heartbeat_once(AgentState& state) {
    state.last_attempt_ms = now_ms();
    auto token = read_token();
    auto sent = token ? send_heartbeat(*token)
                      : std::expected<void, std::string>(std::unexpected("Not paired"));
    if (sent) {
        state.last_ok_ms = now_ms();
        state.last_error.clear();
    } else {
        state.last_error = sent.error();
    }
    if (auto saved = save_state(state); !saved)
        std::cerr << "Cannot save the agent state: " << saved.error() << '\n';
}

}  // namespace

int run_foreground() {
    // Installed before the first heartbeat, because the default action would end the process
    // without reaching clear_state.
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    AgentState state;
    while (!stop_requested) {
        heartbeat_once(state);
        // Counted from the end of the attempt, so a slow request delays the next one instead of
        // causing a burst. The short sleeps below let a stop request be noticed within about 50
        // ms.
        const auto next = std::chrono::steady_clock::now() + HEARTBEAT_INTERVAL;
        while (!stop_requested && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(50ms);
    }
    // A stopped agent is not connected, whatever its last heartbeat said.
    clear_state();
    return 0;
}

int run_status() {
    emit({{"connected", is_connected(load_state(), now_ms())}});
    return 0;
}

}  // namespace demo
