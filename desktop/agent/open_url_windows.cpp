// <shellapi.h> needs the types of <windows.h> before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "desktop/agent/open_url.hpp"

namespace skyloom {

namespace {

std::wstring to_wide(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

}  // namespace

void open_url(const std::string& url) {
    if (!is_openable_url(url)) return;
    std::wstring address = to_wide(url);
    if (address.empty()) return;
    // The shell's own open-with-the-default-program: the address is one value, never parsed
    // as command syntax. The result is not looked at: a failure stays silent.
    ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace skyloom
