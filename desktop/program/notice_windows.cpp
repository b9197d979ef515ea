#include <windows.h>

#include <cstdio>

#include "desktop/program/notice.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/disk/warning_log.hpp"
#include "launcher/support/platform.hpp"

namespace skyloom {

// Shown before the program ends, so a double-click that fails says why; the text is turned into
// UTF-16 explicitly, as Chinese Windows would read UTF-8 bytes in its ANSI code page.
void notice_fatal(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    const std::wstring wide = orvo::platform::from_utf8(text).native();
    ::MessageBoxW(nullptr, wide.c_str(), L"Skyloom", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// A log that cannot be written leaves standard error, as before.
void notice_warning(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    (void)orvo::append_warning_log(orvo::data_dir(), text);
}

}  // namespace skyloom
