#pragma once

// The long-running agent kept alive: an end that is no Stop is kept with its reason, the same
// version is started again after a growing pause, and a new version that cannot run gives way
// to the one it replaced.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/agent/agent_log.hpp"
#include "desktop/agent/agent_output.hpp"
#include "desktop/agent/child_process.hpp"

namespace skyloom {

using namespace std::chrono_literals;

// Monotonic: a clock set back or forth neither hastens nor holds back a restart.
using AgentClock = std::chrono::steady_clock;

inline constexpr AgentClock::duration FIRST_RESTART_PAUSE = 1s;
inline constexpr AgentClock::duration MAX_RESTART_PAUSE = 60s;
// A run this long starts the pauses again from the first.
inline constexpr AgentClock::duration RUN_THAT_RESETS_THE_PAUSE = 10min;
// This many ends within the window, and the program stops trying.
inline constexpr std::size_t ENDS_BEFORE_GIVING_UP = 5;
inline constexpr AgentClock::duration GIVE_UP_WINDOW = 10min;
// A new version has proved itself once it has run this long ...
inline constexpr AgentClock::duration PROBATION_RUN = 60s;
// ... and gives way to the version before after this many ends before that.
inline constexpr int PROBATION_QUICK_ENDS = 3;
// How long the tick that sees the end waits for the last line on standard error.
inline constexpr std::chrono::milliseconds LAST_LINE_WAIT{200};

// How the agent ended by itself: its exit status, or the failure to launch it.
struct AgentEnd {
    std::optional<ExitStatus> status;
    std::string launch_error;
    std::string last_error_line;
    bool operator==(const AgentEnd&) const = default;
};

// A version installed over `previous` that has not yet run PROBATION_RUN.
struct Probation {
    std::string version;
    std::string previous;
    int quick_ends = 0;
};

// `version` did not start and `previous` was made current again.
struct RolledBack {
    std::string version;
    std::string previous;
    bool operator==(const RolledBack&) const = default;
};

struct Supervision {
    // Tests move time on instead of sleeping.
    std::function<AgentClock::time_point()> now = [] { return AgentClock::now(); };
    std::shared_ptr<AgentLog> log;
    std::shared_ptr<AgentOutput> output;
    // Set by the user's Start and Restart, cleared by Stop and by giving up: only then is an
    // end followed by a restart.
    bool keep_alive = false;
    AgentClock::time_point started_at{};
    // Shown until the agent runs again or the user presses Stop.
    std::optional<AgentEnd> end;
    std::vector<AgentClock::time_point> recent_ends;
    AgentClock::duration pause = FIRST_RESTART_PAUSE;
    std::optional<AgentClock::time_point> restart_at;
    std::string restart_version;
    bool gave_up = false;
    std::optional<Probation> probation;
    std::optional<RolledBack> rolled_back;
};

}  // namespace skyloom
