/*
 * Sets a schedule's due time one randomly shifted interval ahead and tests the clock against it; a
 * schedule never restarted has both times at the epoch, so it is due at once.
 */
#include "desktop/app/background_schedule.hpp"

#include <random>

namespace skyloom {

namespace {

ScheduleClock::duration random_offset(ScheduleClock::duration spread) {
    // A negative spread would give the distribution a lower bound above its upper one, which is
    // undefined behaviour.
    if (spread <= ScheduleClock::duration::zero()) return {};
    try {
        std::random_device source;
        std::uniform_int_distribution<ScheduleClock::rep> pick(-spread.count(), spread.count());
        return ScheduleClock::duration(pick(source));
    } catch (...) {
        return {};  // no entropy source: every device waits the plain interval
    }
}

}  // namespace

void restart_interval(BackgroundSchedule& schedule, ScheduleClock::time_point now) {
    schedule.since = now;
    // With the defaults, due falls between 5 h 55 min and 6 h 5 min after now.
    schedule.due = now + schedule.interval + random_offset(schedule.spread);
}

bool background_check_due(const BackgroundSchedule& schedule, ScheduleClock::time_point now) {
    return now >= schedule.due || now < schedule.since;
}

}  // namespace skyloom
