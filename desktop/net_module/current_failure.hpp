#pragma once

// Nothing may throw across a module's or a task's edge: inside a catch block, this is the
// exception being handled as a report text after `prefix` (for example "Install failed: ").

#include <exception>
#include <string>
#include <string_view>

namespace skyloom {

inline std::string current_failure(std::string_view prefix) {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(prefix) + e.what();
    } catch (...) {
        return std::string(prefix) + "unknown error";
    }
}

}  // namespace skyloom
