#pragma once

// The update check's `action`, read in this one place. Exact and case-sensitive: an action the
// server spells differently is no update at all.

#include <string_view>

namespace skyloom {

inline constexpr std::string_view ACTION_UPDATE = "update";
inline constexpr std::string_view ACTION_FORCE = "force";
// Held once the version the server named is installed: nothing more to offer.
inline constexpr std::string_view ACTION_OK = "ok";

inline bool is_forced_update(std::string_view action) {
    return action == ACTION_FORCE;
}

inline bool is_offered_update(std::string_view action) {
    return action == ACTION_UPDATE;
}

inline bool asks_for_update(std::string_view action) {
    return is_forced_update(action) || is_offered_update(action);
}

}  // namespace skyloom
