#pragma once

// The pairing run as the window drives it: start, the page, and the two ways it ends.

#include <chrono>
#include <optional>
#include <string>

#include "desktop/app/app.hpp"

namespace skyloom {

// After "paired" the agent is expected to end by itself; a run that does not is terminated
// after this long, so the window never freezes on it.
inline constexpr std::chrono::milliseconds PAIRING_END_LIMIT{5000};

// Message::Pair. A pairing run still held from before is terminated and waited for before the
// new one starts, so no run is ever left behind unsupervised, and the reports of the earlier run
// are dropped from then on.
void start_pairing(App& app);

// Message::OpenPairingPage: http and https addresses only, never through a shell. When no browser
// can be started, the pairing screen of this run says so.
void open_pairing_page(App& app, const std::string& url);

// TaskEvent::Paired: give the run up to PAIRING_END_LIMIT to end, then terminate it.
void finish_pairing(App& app, std::chrono::milliseconds limit = PAIRING_END_LIMIT);

// TaskEvent::Failed: terminate the run and wait for it.
void abort_pairing(App& app);

// TaskEvent::PairingOutputEnded of the latest run.
void pairing_output_ended(App& app, std::string last_error_line);

// At every tick: a run that has ended, with both its readers done, without "paired" or "error"
// becomes a pairing failure naming its exit status and its last line on standard error; the
// window would otherwise wait for it for ever.
void watch_pairing(App& app);

// That failure's text.
std::string pairing_ended_text(const std::optional<ExitStatus>& status,
                               const std::string& last_error_line);

}  // namespace skyloom
