#pragma once

// Second step of every tick: the waiting task reports, applied oldest first.

#include "desktop/app/app.hpp"

namespace skyloom {

// Applies reports until the queue is empty, whatever the phase; none is dropped for being late,
// except the answer of a background check, which only the main screen takes, the reports of a
// pairing run that a newer run has replaced, the report of an update check when a newer
// check has started since, the installed version has changed since, or an installation runs,
// and a status answer asked of an agent process that is no longer the one held.
void drain_events(App& app);

void apply_event(App& app, TaskEvent event);

// Where an answer of the update check leads: the main screen, or the pairing offer when an
// agent is installed, no update is offered and the device holds no token.
Phase phase_after_check(const App& app, bool update_offered);

}  // namespace skyloom
