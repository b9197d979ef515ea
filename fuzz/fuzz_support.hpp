#pragma once

// What the fuzz targets share: a check that turns a broken promise into a finding, and a
// scratch folder that is gone when the run ends normally.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fuzz {

// libFuzzer counts an abort as a finding and saves the input; the text says which promise broke.
[[noreturn]] void fail(std::string_view what);

inline void require(bool ok, std::string_view what) {
    if (!ok) fail(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Written apart from the launcher's own checks, to judge them: whether Windows keeps one name
// part as given. It does not for a drive or stream (":"), a separator, < > " | ? *, a C0
// control, a trailing "." or blank (trimmed), or a device name (CON, PRN, AUX, NUL, COM0-COM9,
// LPT0-LPT9, and COM or LPT with a superscript 1, 2 or 3; any case, any extension).
bool is_plain_on_windows(std::string_view part);

// A fresh folder under the system's temporary folder, canonical, removed at exit.
std::filesystem::path make_scratch_dir();

// Removes everything below `folder` (not the folder itself), whatever the permission bits of
// what is in it; links are removed, never followed.
void empty_folder(const std::filesystem::path& folder);

}  // namespace fuzz
