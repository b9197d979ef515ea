/*
 * Converts text between UTF-16 and UTF-8 with two Win32 calls each way: the first measures the
 * result, the second fills a string of that size. Both calls must get the same flags and input, or
 * the measured size would not fit.
 */
#include "launcher/support/wide_text_windows.hpp"

#include <windows.h>

namespace orvo::platform {

std::optional<std::string> wide_to_utf8(std::wstring_view wide, bool strict) {
    // Win32 reports a zero length as an error, so empty text is answered here and a result of 0
    // below can only mean failure.
    if (wide.empty()) return std::string();
    DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    int size = static_cast<int>(wide.size());
    int needed =
        ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(needed), '\0');
    int written = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, out.data(), needed,
                                        nullptr, nullptr);
    if (written <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::wstring> utf8_to_wide(std::string_view text, bool strict) {
    if (text.empty()) return std::wstring();
    DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    // With an explicit length the input needs no terminator, embedded nulls are converted too, and
    // the returned count includes no terminator.
    int size = static_cast<int>(text.size());
    int needed = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    int written = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, out.data(), needed);
    if (written <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace orvo::platform
