#pragma once

// The two response headers that say how much of the package an answer holds.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo {

// The announced length from a Content-Length value: an optional "+" then digits only, within
// 64 bits; anything else announces no length.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;  // absent for "*"
};

// "bytes FIRST-LAST/TOTAL" (or "/*" for an unknown total), with FIRST <= LAST < TOTAL; anything
// else is absent.
std::optional<ContentRange> parse_content_range(std::string_view text);

}  // namespace orvo
