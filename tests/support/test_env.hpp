#pragma once

// Setting and clearing environment variables of this process from a test, on every OS. Values
// are UTF-8; on Windows both the C runtime's copy and the system's are changed, since the code
// under test reads one and the fake agent the other.

#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace testsupport {

#ifdef _WIN32
inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}
#endif

inline void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    std::wstring wide_name = widen(name);
    std::wstring wide_value = value ? widen(*value) : std::wstring();
    // The C runtime cannot hold an empty value (it removes the variable, from the system's
    // copy too), so the system's copy is set last.
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
#else
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

inline void set_env_path(const std::string& name, const std::filesystem::path& value) {
    auto text = value.u8string();
    set_env(name, std::string(text.begin(), text.end()));
}

// The value as this process's C runtime holds it (UTF-8 on POSIX, the ANSI page on Windows:
// only used to restore what was there).
inline std::optional<std::string> get_env(const std::string& name) {
#ifdef _WIN32
    std::wstring wide_name = widen(name);
    DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    value.resize(length);
    auto text = std::filesystem::path(value).u8string();
    return std::string(text.begin(), text.end());
#else
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
#endif
}

// Puts a variable back as it was when the guard was made.
class EnvGuard {
  public:
    explicit EnvGuard(std::string name = "NESTARI_ORVO_DIR")
        : name_(std::move(name)), previous_(get_env(name_)) {}
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() { set_env(name_, previous_); }

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace testsupport
