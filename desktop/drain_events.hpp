#pragma once

// Second step of every tick: the waiting task reports, applied oldest first.

#include "desktop/app.hpp"

namespace skyloom {

// Applies reports until the queue is empty, whatever the phase; none is dropped for being late.
void drain_events(App& app);

void apply_event(App& app, TaskEvent event);

}  // namespace skyloom
