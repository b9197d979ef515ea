#pragma once

// Windows only. Watches every path the test program hands to the system's file calls while a
// PathAudit lives, and keeps those below a watched folder that are not in the \\?\ form. Wine
// opens plain paths past 260 characters, Windows does not (LongPathsEnabled=0): a test that
// only sees an operation succeed under Wine would not show that it works on Windows. The calls
// are caught in the program's import table, so the C runtime's file calls (which the standard
// library's own file functions go through) are caught as well as Win32's.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/import_patch_windows.hpp"

namespace testsupport {

namespace path_audit_detail {

inline std::mutex mutex;
inline std::wstring watched;
inline std::vector<std::wstring> plain;

inline bool starts_with_folder(std::wstring_view path, std::wstring_view folder) {
    if (path.size() < folder.size()) return false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        wchar_t a = path[i] == L'/' ? L'\\' : path[i];
        wchar_t b = folder[i] == L'/' ? L'\\' : folder[i];
        if (std::towlower(a) != std::towlower(b)) return false;
    }
    return path.size() == folder.size() || path[folder.size()] == L'\\' ||
           path[folder.size()] == L'/';
}

inline void note(const wchar_t* path) {
    if (path == nullptr) return;
    std::lock_guard lock(mutex);
    if (!watched.empty() && starts_with_folder(path, watched)) plain.emplace_back(path);
}

#define SKYLOOM_AUDIT_HOOK(name, result, params, args, ...) \
    inline decltype(&::name) original_##name = nullptr;     \
    inline result WINAPI audit_##name params {              \
        for (const wchar_t* p : {__VA_ARGS__}) note(p);     \
        return original_##name args;                        \
    }

SKYLOOM_AUDIT_HOOK(CreateFileW, HANDLE,
                   (LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f,
                    HANDLE g),
                   (a, b, c, d, e, f, g), a)
SKYLOOM_AUDIT_HOOK(CreateDirectoryW, BOOL, (LPCWSTR a, LPSECURITY_ATTRIBUTES b), (a, b), a)
SKYLOOM_AUDIT_HOOK(RemoveDirectoryW, BOOL, (LPCWSTR a), (a), a)
SKYLOOM_AUDIT_HOOK(DeleteFileW, BOOL, (LPCWSTR a), (a), a)
SKYLOOM_AUDIT_HOOK(GetFileAttributesW, DWORD, (LPCWSTR a), (a), a)
SKYLOOM_AUDIT_HOOK(SetFileAttributesW, BOOL, (LPCWSTR a, DWORD b), (a, b), a)
SKYLOOM_AUDIT_HOOK(MoveFileExW, BOOL, (LPCWSTR a, LPCWSTR b, DWORD c), (a, b, c), a, b)
SKYLOOM_AUDIT_HOOK(FindFirstFileExW, HANDLE,
                   (LPCWSTR a, FINDEX_INFO_LEVELS b, LPVOID c, FINDEX_SEARCH_OPS d, LPVOID e,
                    DWORD f),
                   (a, b, c, d, e, f), a)
SKYLOOM_AUDIT_HOOK(GetFileAttributesExW, BOOL, (LPCWSTR a, GET_FILEEX_INFO_LEVELS b, LPVOID c),
                   (a, b, c), a)
#undef SKYLOOM_AUDIT_HOOK

// The C runtime's wide file calls, as the standard library's file functions use them.
struct Hook {
    const char* name;
    void* replacement;
    void** original;
};
#define SKYLOOM_AUDIT_CRT(name)                                                          \
    inline void* original_crt_##name = nullptr;                                          \
    inline std::intptr_t __cdecl audit_crt_##name(const wchar_t* a, std::intptr_t b,     \
                                                  std::intptr_t c) {                     \
        note(a);                                                                         \
        using F = std::intptr_t(__cdecl*)(const wchar_t*, std::intptr_t, std::intptr_t); \
        return reinterpret_cast<F>(original_crt_##name)(a, b, c);                        \
    }
// Each takes the path first and at most two more word-sized arguments.
SKYLOOM_AUDIT_CRT(_wopen)
SKYLOOM_AUDIT_CRT(_wstat64)
SKYLOOM_AUDIT_CRT(_wmkdir)
SKYLOOM_AUDIT_CRT(_wfopen)
SKYLOOM_AUDIT_CRT(_wchmod)
SKYLOOM_AUDIT_CRT(_wfindfirst64)
SKYLOOM_AUDIT_CRT(_wremove)
SKYLOOM_AUDIT_CRT(_wrmdir)
SKYLOOM_AUDIT_CRT(_wunlink)
SKYLOOM_AUDIT_CRT(_wrename)
#undef SKYLOOM_AUDIT_CRT

inline std::vector<Hook> hooks() {
#define SKYLOOM_W32(name)                                \
    {                                                    \
#name, reinterpret_cast < void*>(&audit_##name), \
            reinterpret_cast < void**>(&original_##name) \
    }
#define SKYLOOM_CRT(name) \
    { #name, reinterpret_cast < void*>(&audit_crt_##name), &original_crt_##name }
    return {SKYLOOM_W32(CreateFileW),
            SKYLOOM_W32(CreateDirectoryW),
            SKYLOOM_W32(RemoveDirectoryW),
            SKYLOOM_W32(DeleteFileW),
            SKYLOOM_W32(GetFileAttributesW),
            SKYLOOM_W32(SetFileAttributesW),
            SKYLOOM_W32(MoveFileExW),
            SKYLOOM_W32(FindFirstFileExW),
            SKYLOOM_W32(GetFileAttributesExW),
            SKYLOOM_CRT(_wopen),
            SKYLOOM_CRT(_wstat64),
            SKYLOOM_CRT(_wmkdir),
            SKYLOOM_CRT(_wfopen),
            SKYLOOM_CRT(_wchmod),
            SKYLOOM_CRT(_wfindfirst64),
            SKYLOOM_CRT(_wremove),
            SKYLOOM_CRT(_wrmdir),
            SKYLOOM_CRT(_wunlink),
            SKYLOOM_CRT(_wrename)};
#undef SKYLOOM_W32
#undef SKYLOOM_CRT
}

}  // namespace path_audit_detail

// While it lives, every path below `folder` (given in its plain form) that reaches one of the
// caught calls in its plain form is kept; plain_paths() tells them.
class PathAudit {
  public:
    explicit PathAudit(const std::filesystem::path& folder) {
        namespace d = path_audit_detail;
        {
            std::lock_guard lock(d::mutex);
            d::watched = folder.native();
            d::plain.clear();
        }
        for (const auto& hook : d::hooks())
            patch_import(hook.name, hook.replacement, hook.original);
    }
    PathAudit(const PathAudit&) = delete;
    PathAudit& operator=(const PathAudit&) = delete;
    ~PathAudit() {
        namespace d = path_audit_detail;
        for (const auto& hook : d::hooks()) {
            if (*hook.original == nullptr) continue;
            patch_import(hook.name, *hook.original, hook.original);
            *hook.original = nullptr;
        }
        std::lock_guard lock(d::mutex);
        d::watched.clear();
    }

    std::vector<std::wstring> plain_paths() const {
        std::lock_guard lock(path_audit_detail::mutex);
        return path_audit_detail::plain;
    }

    void clear() {
        std::lock_guard lock(path_audit_detail::mutex);
        path_audit_detail::plain.clear();
    }
};

}  // namespace testsupport
