// The program's resources as Windows reads them from the executable: the manifest's settings,
// the version information and the icon. Linked into this test, so a broken resource script or
// manifest fails the Windows build and this test.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::string_view resource(LPCWSTR type, LPCWSTR name) {
    HRSRC found = ::FindResourceW(nullptr, name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    const auto* bytes = static_cast<const char*>(::LockResource(loaded));
    return bytes ? std::string_view(bytes, ::SizeofResource(nullptr, found)) : std::string_view();
}

TEST(ResourcesWindows, ManifestAsksForLongPathsUtf8AndPerMonitorDpi) {
    // RT_MANIFEST (24) and CREATEPROCESS_MANIFEST_RESOURCE_ID (1), in their wide forms.
    const std::string_view manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    for (const char* setting :
         {">true</longPathAware>", ">UTF-8</activeCodePage>", ">PerMonitorV2</dpiAwareness>",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "level=\"asInvoker\""})
        EXPECT_NE(manifest.find(setting), std::string_view::npos) << setting;
}

TEST(ResourcesWindows, CarriesTheVersionAndTheIcon) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(self, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(self, 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), SKYLOOM_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), SKYLOOM_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwProductVersionLS), SKYLOOM_VERSION_PATCH);
    wchar_t* product = nullptr;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductName",
                                 reinterpret_cast<void**>(&product), &length));
    EXPECT_EQ(std::wstring(product), L"Skyloom");

    EXPECT_NE(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 256, 256, 0),
        nullptr);
}

}  // namespace
