#pragma once

// JSON from outside (orvo.json, the vendor's answers) is read with a nesting limit: copying,
// printing or comparing a value recurses once per level, so a value nested deeper than any
// real document would exhaust the stack.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvo {

inline constexpr int MAX_JSON_DEPTH = 128;

// The one JSON value of `text`, or why there is none: the JSON reader's own description, or
// "nesting deeper than 128 levels".
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text);

}  // namespace orvo
