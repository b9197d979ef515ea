#pragma once

// Opens an address with the user's default browser, handing it over as one argument and never
// through a command interpreter, so no character of it can act as command syntax.

#include <string>
#include <string_view>

#include "launcher/support/url_scheme.hpp"

namespace skyloom {

// Only http:// and https:// addresses (scheme in any letter case) are opened.
inline bool is_openable_url(std::string_view url) {
    const auto scheme = orvo::web_scheme(url);
    if (!scheme) return false;
    return url.substr(*scheme == orvo::WebScheme::Https ? 6 : 5).starts_with("//");
}

// Waits until the system's opener has handed the address over (xdg-open ends; on Windows the
// shell's open returns): false when no browser could be started, or the address is not
// openable. Run it off the event loop.
bool open_url(const std::string& url);

}  // namespace skyloom
