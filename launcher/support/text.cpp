/*
 * Decodes UTF-8 strictly, one code point at a time, and builds validation, repair and trimming on
 * that single decoder. Each of those loops gives it a non-empty view, then moves on by the decoded
 * length; where decoding fails, validation stops and the other two step over one byte. The
 * case-blind comparisons work on bytes and need no decoding. No state is kept, and the trimming
 * functions return views into the caller's text, which must outlive them.
 */
#include "launcher/support/text.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace orvo {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The lead bytes left out are 0x80..0xBF (continuations), 0xC0 and 0xC1 (overlong forms only) and
// 0xF5 upwards (beyond U+10FFFF).
std::optional<std::size_t> sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return std::nullopt;
}

// One code point at the front of `text`, or nothing when the bytes there are not strict UTF-8.
std::optional<Decoded> decode(std::string_view text) {
    // Reads the first byte unchecked, so `text` must not be empty.
    auto lead = static_cast<unsigned char>(text[0]);
    auto length = sequence_length(lead);
    if (!length || *length > text.size()) return std::nullopt;
    if (*length == 1) return Decoded{lead, 1};
    // Keeps the payload bits of the lead. For E2 82 AC the mask is 0x7F >> 3 = 0x0F, giving 2; the
    // loop then makes 0x82 and 0x20AC.
    char32_t cp = lead & (0x7F >> *length);
    for (std::size_t i = 1; i < *length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte & 0x3F);
    }
    // Indexed by length, this catches the overlong forms the lead byte does not reveal: E0 80 80
    // decodes to 0, below the 0x800 a three-byte form must reach.
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[*length]) return std::nullopt;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, *length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto d = decode(text);
        if (!d) return false;
        text.remove_prefix(d->length);
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        auto d = decode(text);
        // A bad byte is skipped alone, so decoding can resume at the very next one. A cut-off E2
        // 82 therefore gives two replacement characters.
        std::size_t length = d ? d->length : 1;
        result += d ? text.substr(0, length) : std::string_view("\xEF\xBF\xBD");
        text.remove_prefix(length);
    }
    return result;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    // These start values mean that nothing but white space has been seen; they stay so for empty
    // or blank text, and the result is then an empty view at its end.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        auto d = decode(text.substr(pos));
        std::size_t length = d ? d->length : 1;
        if (!d || !is_unicode_space(d->code_point)) {
            if (begin == text.size()) begin = pos;
            end = pos + length;
        }
        pos += length;
    }
    if (begin >= end) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

std::string_view trim_end_char(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace orvo
