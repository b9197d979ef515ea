#include <windows.h>

#include <string>
#include <system_error>

#include "launcher/data/data_dir_beside.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;
namespace {

// Whether `folder` is there or can be made, and takes a new file. One that was there already
// gets the owner-only list if it still has its parent's rules; where that cannot be done it
// serves as before.
bool can_hold_data(const fs::path& folder) {
    std::error_code ec;
    create_private_directories(folder, ec);
    if (ec) return false;
    protect_private_directory(folder, ec);
    const std::wstring probe = platform::long_path(folder).native() + L"\\.write-test-" +
                               std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetCurrentThreadId());
    HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
}

}  // namespace

// The probe makes a folder and a file: once a run is enough, as the program's folder and the
// rights on it stay put while it runs.
fs::path data_dir_beside(const fs::path& beside) {
    static const bool usable = can_hold_data(beside);
    if (usable) return beside;
    const auto own = platform::local_app_data();
    if (!own) return beside;
    static const bool own_protected = [&] {
        std::error_code ec;  // not there yet: it is made owner-only when it is first needed
        protect_private_directory(*own / "Skyloom", ec);
        return !ec;
    }();
    (void)own_protected;
    return *own / "Skyloom";
}

}  // namespace orvo
