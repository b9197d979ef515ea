#pragma once

// The one conversion between UTF-8 and the UTF-16 of Win32 calls (wide_text_windows.cpp).

#include <optional>
#include <string>
#include <string_view>

namespace orvo::platform {

// Invalid UTF-16 (a lone surrogate) fails when `strict`, and becomes U+FFFD otherwise.
std::optional<std::string> wide_to_utf8(std::wstring_view wide, bool strict);

// Invalid UTF-8 fails when `strict`, and becomes U+FFFD otherwise.
std::optional<std::wstring> utf8_to_wide(std::string_view text, bool strict);

}  // namespace orvo::platform
