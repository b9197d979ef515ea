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
// A run that has shown no pairing address by then will not show one.
inline constexpr std::chrono::seconds PAIRING_ADDRESS_LIMIT{60};
// Once the address shows, the user has this long to confirm the device.
inline constexpr std::chrono::minutes PAIRING_CONFIRM_LIMIT{15};

// Message::Pair. A pairing run still held from before is terminated and waited for before the
// new one starts, so no run is ever left behind unsupervised, and the reports of the earlier run
// are dropped from then on. The run ends with the program, however the program ends.
void start_pairing(App& app);

// Message::OpenPairingPage: http and https addresses only, never through a shell. When no browser
// can be started, the pairing screen of this run says so.
void open_pairing_page(App& app, const std::string& url);

// TaskEvent::Paired: give the run up to PAIRING_END_LIMIT to end, then terminate it.
void finish_pairing(App& app, std::chrono::milliseconds limit = PAIRING_END_LIMIT);

// TaskEvent::Failed: terminate the run and wait for it.
void abort_pairing(App& app);

// TaskEvent::PairUrl of the latest run: from now on the run waits for the user.
void pairing_address_shown(App& app);

// TaskEvent::PairingOutputEnded of the latest run.
void pairing_output_ended(App& app, std::string last_error_line);

// At every tick: a run that has ended, with both its readers done, without "paired" or "error"
// becomes a pairing failure naming its exit status and its last line on standard error; the
// window would otherwise wait for it for ever. So does a run past its time: terminated, it fails
// as one that gave no address, or as one that timed out waiting for the user.
void watch_pairing(App& app);

// That failure's text.
std::string pairing_ended_text(const std::optional<ExitStatus>& status,
                               const std::string& last_error_line);

}  // namespace skyloom
