#pragma once

// The long-running agent: start, stop and the look at it that every tick takes.

#include "desktop/app/app.hpp"

namespace skyloom {

// Message::Start. A held agent that is still alive is left alone: replacing its handle would
// leave an agent running that nobody supervises or terminates.
void start_agent(App& app);

// Message::Stop: terminate and wait, never leaving a zombie.
void stop_agent(App& app);

// First step of every tick: keeps `running`, `agent_process`, `running_version` and
// `connected` in step with the process, and starts a status query when one is due.
void poll_agent(App& app);

// While the agent is alive: at most one status query in flight, for the running version.
void status_step(App& app);

}  // namespace skyloom
