// Stands in for skyloom.exe in the installer's test for what the real one cannot show (one that
// ignores WM_CLOSE, and that WM_CLOSE closed it): a window as the real one has, its data folder
// `.skyloom` beside it (a token and an agent version, as the real one leaves there), and an end
// on WM_CLOSE, as closing the real
// window ends it. It writes `.skyloom\skyloom.lock` (its process id) before its window is up, as
// the real one takes its lock first (with `.skyloom\start-slowly` its window comes 5 s later, a
// slow start made long; with `.skyloom\start-stuck` 25 s later, past the uninstaller's wait), and
// `.skyloom\closed` when WM_CLOSE arrives, so the test knows who closed it (with
// `.skyloom\ignore-close` it stays, as a program that hangs would);
// `.skyloom\quit` ends it from a test, and it ends by itself after two minutes so it never outlives
// a broken test.

#include <windows.h>

#include <string>

namespace {

std::wstring data_dir;

void write_file(const std::wstring& path, const char* text) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(h, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &written,
                nullptr);
    ::CloseHandle(h);
}

void make_data_folder(const std::wstring& program_dir) {
    data_dir = program_dir + L"\\.skyloom";
    ::CreateDirectoryW(data_dir.c_str(), nullptr);
    write_file(data_dir + L"\\orvo.json", "{\n  \"token\": \"stand-in\"\n}\n");
    ::CreateDirectoryW((data_dir + L"\\orvo-versions").c_str(), nullptr);
    ::CreateDirectoryW((data_dir + L"\\orvo-versions\\orvo-cli").c_str(), nullptr);
    ::CreateDirectoryW((data_dir + L"\\orvo-versions\\orvo-cli\\1.0.0").c_str(), nullptr);
    write_file(data_dir + L"\\orvo-versions\\orvo-cli\\1.0.0\\orvo-cli.exe", "agent");
    write_file(data_dir + L"\\orvo-cli-current", "1.0.0");
}

constexpr UINT_PTR QUIT_TIMER = 1;
constexpr UINT QUIT_POLL_MS = 100;
constexpr DWORD LIFETIME_MS = 120000;
constexpr DWORD SLOW_START_MS = 5000;
constexpr DWORD STUCK_START_MS = 25000;

bool marked(const wchar_t* name) {
    return ::GetFileAttributesW((data_dir + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CLOSE:
            if (marked(L"ignore-close")) return 0;
            write_file(data_dir + L"\\closed", "WM_CLOSE");
            ::DestroyWindow(window);
            return 0;
        case WM_TIMER:
            if (marked(L"quit") ||
                ::GetTickCount64() > LIFETIME_MS + static_cast<ULONGLONG>(
                                                       ::GetWindowLongPtrW(window, GWLP_USERDATA)))
                ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    wchar_t exe[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    std::wstring program_dir(exe, length);
    program_dir.resize(program_dir.rfind(L'\\'));
    make_data_folder(program_dir);
    write_file(data_dir + L"\\skyloom.lock", std::to_string(::GetCurrentProcessId()).c_str());
    if (marked(L"start-slowly")) ::Sleep(SLOW_START_MS);
    if (marked(L"start-stuck")) ::Sleep(STUCK_START_MS);

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"SkyloomStandIn";
    if (!::RegisterClassW(&window_class)) return 1;
    HWND window =
        ::CreateWindowExW(0, L"SkyloomStandIn", L"Skyloom", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, 560, 320, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, static_cast<LONG_PTR>(::GetTickCount64()));
    ::ShowWindow(window, show);
    ::SetTimer(window, QUIT_TIMER, QUIT_POLL_MS, nullptr);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
