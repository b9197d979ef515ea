#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace demo {

// One compact JSON object on its own line, flushed at once: the desktop reads lines as they
// come, and a line stuck in a buffer would leave it waiting.
void emit(const nlohmann::json& line);

// {"event":"error","message":...}
void emit_error(std::string_view message);

}  // namespace demo
