#pragma once

// Text rules shared by every reader of files and agent output: strict UTF-8 and
// Unicode white space.

#include <string>
#include <string_view>

namespace orvo {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every byte that does not decode replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_unicode_space(char32_t code_point);

// Removes leading and trailing Unicode white space from UTF-8 text. Bytes that do not decode
// are kept as they are (they are not white space).
std::string_view trim_unicode_space(std::string_view text);

// Removes every trailing `c`.
std::string_view trim_end_char(std::string_view text, char c);

// The one case folding of names the protocols and the OS compare without letter case (schemes,
// header names, proxy entries): ASCII letters only, every other byte as it is.
std::string ascii_lower(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace orvo
