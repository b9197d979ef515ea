#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/agent/child_process.hpp"
#include "desktop/app/background_schedule.hpp"
#include "desktop/app/event_queue.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/app/supervision.hpp"

namespace skyloom {

inline constexpr std::string_view APP_VERSION = "1.0.99";
inline constexpr std::chrono::milliseconds TICK_FAST{200};
inline constexpr std::chrono::milliseconds TICK_SLOW{3000};

using TaskEventReceiver = EventReceiver<TaskEvent>;

// The one application state record. Dropping it terminates and waits for the agent, then
// the pairing run.
struct App {
    App();
    // Written out so that the moved-from App holds no process handles: its destructor must not
    // terminate anything.
    App(App&& other) noexcept;
    App& operator=(App&&) = delete;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    std::optional<ChildProcess> agent_process;
    std::optional<ChildProcess> pairing_process;
    // Numbers the agent processes started; a status answer for an earlier one is dropped.
    std::uint64_t agent_run = 0;
    // Numbers the pairing runs; only the reports of the latest one are applied.
    std::uint64_t pairing_run = 0;
    // Numbers the update checks, visible or not; only the latest one's report is applied.
    std::uint64_t update_check = 0;
    // An installation is under way: no second one starts until its final report.
    bool installing = false;
    // The latest run's readers that are still reading, and the last line it wrote on standard
    // error: a run that ends without a result is a failure naming how it ended and that line.
    int pairing_readers = 0;
    std::string pairing_error_line;
    // The latest run fails at this time (by supervision.now): without an address at first, then
    // without the user's confirmation.
    AgentClock::time_point pairing_deadline{};
    TaskEventReceiver event_receiver;
    TaskEventSender event_sender;
    Phase phase = Phase::Setup{};
    std::string server_url;
    std::optional<std::string> installed_version;
    std::optional<std::string> running_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> download_url;
    std::optional<std::string> update_action;
    float download_progress = 0.0f;
    bool running = false;
    // From the query's start until its report is drained, whichever agent it was asked for: at
    // most one query runs, also across Stop and Restart.
    bool status_pending = false;
    bool editing_server = false;
    Lang lang = Lang::En;
    std::optional<bool> connected;
    BackgroundSchedule background_schedule;
    Supervision supervision;
};

// The system's preferred UI languages, most preferred first; empty when they cannot be read.
using PreferredLanguages = std::function<std::vector<std::string>()>;

Lang lang_from_preferred(const std::vector<std::string>& preferred);

App create_app(const PreferredLanguages& preferred_languages);

std::optional<ClipboardWrite> update(App& app, Message message);

std::chrono::milliseconds subscription(const App& app);

void start_update_check(App& app);

}  // namespace skyloom
