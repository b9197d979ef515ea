// clang-format off
#include "launcher/support/platform.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <cwctype>
#include <expected>
#include <memory>
#include <system_error>

#include "launcher/support/wide_text_windows.hpp"

namespace orvo::platform {
namespace fs = std::filesystem;
namespace {

struct CoTaskMemDeleter {
    void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

struct EnvironmentBlockDeleter {
    void operator()(wchar_t* p) const { ::FreeEnvironmentStringsW(p); }
};

// Windows paths are at most 32767 UTF-16 units; the buffer grows until the name fits.
constexpr DWORD MAX_WIDE_PATH = 32768;

}  // namespace

std::optional<fs::path> program_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) return std::nullopt;
        if (length < size) {
            buffer.resize(length);
            break;
        }
        if (size >= MAX_WIDE_PATH) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(size) * 2);
    }
    fs::path exe(buffer);
    if (!exe.has_relative_path()) return std::nullopt;
    fs::path parent = exe.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

std::optional<fs::path> profile_dir() {
    PWSTR raw = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw);
    // Freed in every case, also when the call failed.
    std::unique_ptr<wchar_t, CoTaskMemDeleter> owned(raw);
    if (FAILED(hr) || !owned) return std::nullopt;
    return fs::path(owned.get());
}

// Windows keeps the data folder beside the program.
std::optional<fs::path> user_data_home() {
    return std::nullopt;
}

std::optional<fs::path> local_app_data() {
    PWSTR raw = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    std::unique_ptr<wchar_t, CoTaskMemDeleter> owned(raw);
    if (FAILED(hr) || !owned) return std::nullopt;
    return fs::path(owned.get());
}

std::optional<fs::path> current_dir() {
    // The directory can change between the two calls; a few rounds settle it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
        if (needed == 0) return std::nullopt;
        std::wstring buffer(needed, L'\0');
        DWORD length = ::GetCurrentDirectoryW(needed, buffer.data());
        if (length == 0) return std::nullopt;
        if (length < needed) {
            buffer.resize(length);
            return fs::path(buffer);
        }
    }
    return std::nullopt;
}

std::optional<std::string> env_var(const std::string& name) {
    std::wstring wide_name = utf8_to_wide(name, false).value_or(std::wstring());
    std::wstring buffer(256, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
        if (length == 0) {
            // A set but empty variable also answers 0, without an error.
            if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        if (length < size) {
            buffer.resize(length);
            return wide_to_utf8(buffer, true);
        }
        buffer.resize(length);
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> result;
    std::unique_ptr<wchar_t, EnvironmentBlockDeleter> block(::GetEnvironmentStringsW());
    if (!block) return result;
    for (const wchar_t* entry = block.get(); *entry != L'\0';) {
        std::wstring_view text(entry);
        entry += text.size() + 1;
        // Names of the hidden per-drive variables start with '=' ("=C:=C:\\dir").
        auto eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        result.emplace_back(wide_to_utf8(text.substr(0, eq), false).value_or(std::string()),
                            wide_to_utf8(text.substr(eq + 1), false).value_or(std::string()));
    }
    return result;
}

bool env_names_ignore_case() {
    return true;
}

namespace {
bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}
}  // namespace

// Not path::is_absolute: MinGW's library takes \\server\share for a relative path.
bool is_absolute(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return true;
    return text.size() >= 3 && std::iswalpha(text[0]) && text[1] == L':' && is_separator(text[2]);
}

fs::path long_path(const fs::path& path) {
    const std::wstring& text = path.native();
    if (!is_absolute(path) || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\"))
        return path;
    // A share's two leading separators are not normalised away: they go first.
    const bool share = is_separator(text[0]);
    std::wstring plain = fs::path(share ? text.substr(2) : text).lexically_normal().native();
    std::ranges::replace(plain, L'/', L'\\');
    while (plain.size() > 3 && plain.back() == L'\\') plain.pop_back();
    return fs::path((share ? L"\\\\?\\UNC\\" : L"\\\\?\\") + plain);
}

namespace {

std::error_code last_error_code() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Whether any folder on the way to `full` (a \\?\ path), or `full` itself, is a link.
std::expected<bool, std::error_code> has_link_on_the_way(const std::wstring& full) {
    // The first separator past the drive or the share: \\?\C:\ or \\?\UNC\server\share\.
    constexpr std::wstring_view UNC = L"\\\\?\\UNC\\";
    std::size_t at = 6;
    if (full.starts_with(UNC)) {
        const std::size_t server_end = full.find(L'\\', UNC.size());
        at = server_end == std::wstring::npos ? server_end : full.find(L'\\', server_end + 1);
    }
    while (at != std::wstring::npos && at < full.size()) {
        const std::size_t next = full.find(L'\\', at + 1);
        const std::wstring prefix = full.substr(0, next);
        const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error_code());
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
        at = next;
    }
    return false;
}

// The name Windows resolves `full` to, links and all.
fs::path final_path(const std::wstring& full, std::error_code& ec) {
    HANDLE h =
        ::CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error_code();
        return {};
    }
    std::wstring buffer(MAX_WIDE_PATH, L'\0');
    const DWORD length =
        ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= buffer.size())
        ec = {static_cast<int>(length == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE),
              std::system_category()};
    ::CloseHandle(h);
    if (ec) return {};
    buffer.resize(length);
    return fs::path(buffer);
}

}  // namespace

std::uint64_t free_space(const fs::path& folder, std::error_code& ec) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(long_path(folder).c_str(), &available, nullptr, nullptr)) {
        ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return 0;
    }
    ec.clear();
    return available.QuadPart;
}

// Without a link on the way the long form is the answer already. Only a link needs the name
// Windows resolves it to, which Wine cannot give past 260 characters (ERROR_MORE_DATA).
fs::path canonical(const fs::path& path, std::error_code& ec) {
    ec.clear();
    const fs::path full = long_path(is_absolute(path) ? path : fs::absolute(path, ec));
    if (ec) return {};
    const auto linked = has_link_on_the_way(full.native());
    if (!linked) {
        ec = linked.error();
        return {};
    }
    return *linked ? final_path(full.native(), ec) : full;
}

std::optional<std::string> to_utf8(const fs::path& path) {
    return wide_to_utf8(path.native(), true);
}

std::string to_utf8_lossy(const fs::path& path) {
    return wide_to_utf8(path.native(), false).value_or(std::string());
}

fs::path from_utf8(std::string_view text) {
    return fs::path(utf8_to_wide(text, false).value_or(std::wstring()));
}

namespace {

struct LocalDeleter {
    void operator()(wchar_t* p) const { ::LocalFree(p); }
};

std::optional<std::wstring> system_message(DWORD code) {
    wchar_t* raw = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    std::unique_ptr<wchar_t, LocalDeleter> owned(raw);
    if (length == 0 || !owned) return std::nullopt;
    std::wstring message(owned.get(), length);
    while (!message.empty() && std::iswspace(message.back())) message.pop_back();
    return message;
}

// The C runtime's texts (the generic category) are in the ANSI code page.
std::wstring ansi_to_wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    const int written = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), needed);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

}  // namespace

std::string error_text(const std::error_code& error) {
    std::wstring wide;
    if (error.category() == std::system_category()) {
        const auto message = system_message(static_cast<DWORD>(error.value()));
        wide = message ? *message : L"Unknown error " + std::to_wstring(error.value());
    } else {
        wide = ansi_to_wide(error.message());
    }
    return wide_to_utf8(wide, false).value_or(std::string());
}

}  // namespace orvo::platform
