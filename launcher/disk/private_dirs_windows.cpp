#include "launcher/disk/private_dirs.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool is_not_found(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

struct LocalDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};

struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};

// The signed-in user's SID in its text form (S-1-5-21-…).
std::optional<std::wstring> user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    std::unique_ptr<void, HandleCloser> token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::nullopt;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return std::nullopt;
    std::unique_ptr<void, LocalDeleter> owned(text);
    return std::wstring(text);
}

using SecurityDescriptor = std::unique_ptr<void, LocalDeleter>;

// Full control for the user and SYSTEM alone, handed down to every file and folder inside, and
// protected, so that what the parent allows others (Authenticated Users under C:\Tools, say)
// does not flow in.
SecurityDescriptor owner_only_descriptor() {
    const auto sid = user_sid();
    if (!sid) return nullptr;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return nullptr;
    return SecurityDescriptor(descriptor);
}

}  // namespace

// Win32 calls on the \\?\ form, so a data folder past 260 characters can be made. Every folder made
// here gets the owner-only access list; the files written into it inherit it.
void create_private_directories(const fs::path& path, std::error_code& ec) {
    ec.clear();
    std::wstring folder = platform::long_path(path).native();
    // Up to the first folder that exists; a missing drive or share fails on the way.
    std::vector<std::wstring> missing;
    for (;;) {
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
                ec = std::error_code(ERROR_DIRECTORY, std::system_category());
            break;
        }
        if (!is_not_found(::GetLastError())) {
            ec = last_error();
            return;
        }
        missing.push_back(folder);
        const auto cut = folder.find_last_of(L"\\/");
        if (cut == std::wstring::npos || cut == 0) break;
        folder.resize(cut);
    }
    if (ec || missing.empty()) return;
    const SecurityDescriptor descriptor = owner_only_descriptor();
    if (!descriptor) {
        ec = last_error();
        return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (!::CreateDirectoryW(level->c_str(), &attributes) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            ec = last_error();
            return;
        }
    }
}

std::expected<void, std::string> make_folder_ours(const fs::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(platform::long_path(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::unexpected(platform::error_text(last_error()));
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return std::unexpected(std::string("it is a link"));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(std::string("it is not a folder"));
    return {};
}

// Rules an existing folder inherited (it was made by hand, or by an earlier version) would let
// others read what is written into it later, the token included. Set on a handle opened without
// following a link, so the rules of what a link points at are never changed (and Wine, which
// takes no access list by name, maps this one to the folder's mode).
void protect_private_directory(const fs::path& path, std::error_code& ec) {
    ec.clear();
    HANDLE raw = ::CreateFileW(platform::long_path(path).c_str(), READ_CONTROL | WRITE_DAC,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return;
    }
    std::unique_ptr<void, HandleCloser> folder(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) {
        ec = last_error();
        return;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec = std::error_code(ERROR_DIRECTORY, std::system_category());
        return;
    }
    PSECURITY_DESCRIPTOR current = nullptr;
    if (::GetSecurityInfo(folder.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          nullptr, nullptr, &current) == ERROR_SUCCESS) {
        const SecurityDescriptor owned(current);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        // Protected already: by this program, or by the user, whose choice it is.
        if (::GetSecurityDescriptorControl(current, &control, &revision) &&
            (control & SE_DACL_PROTECTED))
            return;
    }
    const SecurityDescriptor descriptor = owner_only_descriptor();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!descriptor ||
        !::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        ec = last_error();
        return;
    }
    // Handed down to what the folder holds, unless an entry inside is protected on its own.
    const DWORD result =
        ::SetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, dacl, nullptr);
    if (result != ERROR_SUCCESS)
        ec = std::error_code(static_cast<int>(result), std::system_category());
}

}  // namespace orvo
