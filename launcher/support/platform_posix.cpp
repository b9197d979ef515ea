// clang-format off
#include "launcher/support/platform.hpp"
// clang-format on

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "launcher/support/text.hpp"

extern char** environ;

namespace orvo::platform {
namespace fs = std::filesystem;

std::optional<fs::path> program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_relative_path()) return std::nullopt;
    fs::path parent = exe.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// The password database stands in for the profile folder when HOME is unset; the reentrant
// call because data_dir runs on worker threads too.
static std::optional<fs::path> home_from_passwd() {
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        passwd entry{};
        passwd* result = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0')
            return std::nullopt;
        return fs::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> profile_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    return home_from_passwd();
}

// XDG Base Directory rules: a relative or empty XDG_DATA_HOME is invalid and ignored. Raw
// bytes, not UTF-8 only: any name the file system takes is a usable folder.
std::optional<fs::path> user_data_home() {
    const char* configured = std::getenv("XDG_DATA_HOME");
    if (configured != nullptr && fs::path(configured).is_absolute()) return fs::path(configured);
    auto home = profile_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

std::optional<fs::path> current_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty()) return std::nullopt;
    return cwd;
}

std::optional<std::string> env_var(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Bytes pass through unchanged: a POSIX child takes the same bytes, so nothing is lost.
std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        result.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return result;
}

bool env_names_ignore_case() {
    return false;
}

bool is_absolute(const fs::path& path) {
    return path.is_absolute();
}

std::optional<std::string> to_utf8(const fs::path& path) {
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

std::string to_utf8_lossy(const fs::path& path) {
    return replace_invalid_utf8(path.native());
}

fs::path from_utf8(std::string_view text) {
    return fs::path(std::string(text));
}

std::optional<fs::path> local_app_data() {
    return std::nullopt;
}

std::uint64_t free_space(const fs::path& folder, std::error_code& ec) {
    return fs::space(folder, ec).available;
}

fs::path canonical(const fs::path& path, std::error_code& ec) {
    return fs::canonical(path, ec);
}

fs::path long_path(const fs::path& path) {
    return path;
}

std::string error_text(const std::error_code& error) {
    return error.message();
}

}  // namespace orvo::platform
