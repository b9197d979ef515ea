#pragma once

// When the next update check the user did not ask for is due. The window may stay open for
// days, so the installed agent learns of a new or required version without a restart.

#include <chrono>

namespace skyloom {

inline constexpr std::chrono::hours BACKGROUND_CHECK_INTERVAL{6};
// Either side of the interval, so that a fleet of devices does not ask the vendor at once.
inline constexpr std::chrono::minutes BACKGROUND_CHECK_SPREAD{5};

// Wall-clock time: a laptop that slept past the due time checks at its first tick after waking,
// which a monotonic clock that stops during sleep would not do.
using ScheduleClock = std::chrono::system_clock;

struct BackgroundSchedule {
    ScheduleClock::duration interval = BACKGROUND_CHECK_INTERVAL;
    ScheduleClock::duration spread = BACKGROUND_CHECK_SPREAD;
    ScheduleClock::time_point since{};
    ScheduleClock::time_point due{};
};

// Starts a new interval at `now`, ending after `interval` plus a random part of +-`spread`.
void restart_interval(BackgroundSchedule& schedule, ScheduleClock::time_point now);

// Also true when the clock was set back before the interval began, so that such a change
// cannot postpone the next check by the size of the jump.
bool background_check_due(const BackgroundSchedule& schedule, ScheduleClock::time_point now);

}  // namespace skyloom
