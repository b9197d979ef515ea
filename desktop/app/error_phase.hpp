#pragma once

// The error screen for a failure text made by the launcher or a background task. Those texts
// carry details from outside (a server's error, an agent's message, an OS description) that
// can be far longer than anyone reads: the screen shows the start of one, while the phase holds
// it whole for Copy (the limits on everything read from outside already bound it).

#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/app/messages.hpp"

namespace skyloom {

inline constexpr std::size_t MAX_SHOWN_CHARACTERS = 400;

// The text up to MAX_SHOWN_CHARACTERS characters, then "…" when there was more; cut between
// two UTF-8 characters, never inside one.
std::string shown_text(std::string_view text);

inline Phase error_phase(std::string_view text) {
    return Phase::Error{std::string(text)};
}

}  // namespace skyloom
