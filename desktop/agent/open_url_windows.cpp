#include <shellapi.h>
#include <windows.h>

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

bool open_url(const std::string& url) {
    if (!is_openable_url(url)) return false;
    std::wstring address = to_wide(url);
    if (address.empty()) return false;
    // The shell's own open-with-the-default-program: the address is one value, never parsed
    // as command syntax. Values above 32 mean it was handed to a program.
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace skyloom
