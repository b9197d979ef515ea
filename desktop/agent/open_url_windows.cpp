#include "desktop/agent/open_url.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "launcher/support/wide_text_windows.hpp"

namespace skyloom {

bool open_url(const std::string& url) {
    if (!is_openable_url(url)) return false;
    // Not UTF-8 is no address to open.
    std::wstring address = orvo::platform::utf8_to_wide(url, true).value_or(std::wstring());
    if (address.empty()) return false;
    // The shell's own open-with-the-default-program: the address is one value, never parsed
    // as command syntax. Values above 32 mean it was handed to a program.
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace skyloom
