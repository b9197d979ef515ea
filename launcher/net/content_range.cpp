#include "launcher/net/content_range.hpp"

#include <charconv>
#include <system_error>

namespace orvo {

namespace {

bool take_number(std::string_view& text, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool take_char(std::string_view& text, char c) {
    if (!text.starts_with(c)) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    ContentRange range;
    if (!take_number(text, range.first) || !take_char(text, '-') ||
        !take_number(text, range.last) || range.last < range.first || !take_char(text, '/'))
        return std::nullopt;
    if (text == "*") return range;
    std::uint64_t total = 0;
    if (!take_number(text, total) || !text.empty() || total <= range.last) return std::nullopt;
    range.total = total;
    return range;
}

}  // namespace orvo
