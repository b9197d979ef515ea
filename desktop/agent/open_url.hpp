#pragma once

// Opens an address with the user's default browser, handing it over as one argument and never
// through a command interpreter, so no character of it can act as command syntax.

#include <cstddef>
#include <string>
#include <string_view>

namespace skyloom {

// Only http:// and https:// addresses (scheme in any letter case) are opened.
inline bool is_openable_url(std::string_view url) {
    auto has_scheme = [url](std::string_view scheme) {
        if (url.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i]) return false;
        }
        return true;
    };
    return has_scheme("http://") || has_scheme("https://");
}

// Waits until the system's opener has handed the address over (xdg-open ends; on Windows the
// shell's open returns): false when no browser could be started, or the address is not
// openable. Run it off the event loop.
bool open_url(const std::string& url);

}  // namespace skyloom
