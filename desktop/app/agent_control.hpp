#pragma once

// The long-running agent: start, stop and the look at it that every tick takes.

#include "desktop/app/app.hpp"

namespace skyloom {

// Message::Start. A held agent that is still alive is left alone: replacing its handle would
// leave an agent running that nobody supervises or terminates. An agent started here is
// restarted when it ends by itself.
void start_agent(App& app);

// Message::Stop: terminate and wait, never leaving a zombie; a waiting restart is cancelled and
// the reason of an earlier end is no longer shown.
void stop_agent(App& app);

// First step of every tick: keeps `running`, `agent_process`, `running_version` and
// `connected` in step with the process, and starts a status query when one is due. An agent
// that ended by itself goes to agent_ended with its exit status and its last line on standard
// error.
void poll_agent(App& app);

// An end that is no Stop (or a start that failed): kept to be shown; a version on probation
// that fails gives way to the one before; otherwise an agent the user started is started again
// after a growing pause, until too many ends in a short time.
void agent_ended(App& app, const std::string& version, AgentEnd end, AgentClock::duration ran);

// At every tick, after poll_agent: a restart whose pause is over starts the same version.
void restart_agent_when_due(App& app);

// While the agent is alive: at most one status query in flight, for the running version.
void status_step(App& app);

}  // namespace skyloom
