#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "launcher/support/platform.hpp"
#include "tests/program/fatal_box.hpp"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// The dialog class and the id of the text control every MessageBox has.
constexpr wchar_t DIALOG_CLASS[] = L"#32770";
constexpr int MESSAGE_TEXT_ID = 0xFFFF;
constexpr auto WAIT_FOR_BOX = 20s;

HWND own_box() {
    HWND box = nullptr;
    while ((box = ::FindWindowExW(nullptr, box, DIALOG_CLASS, L"Skyloom")) != nullptr) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(box, &process);
        if (process == ::GetCurrentProcessId() && ::IsWindowVisible(box)) return box;
    }
    return nullptr;
}

}  // namespace

bool fatal_notice_shows_a_box() {
    return true;
}

struct FatalBoxWatcher::State {
    std::atomic<bool> stop{false};
    std::optional<std::string> text;
    std::thread thread;
};

FatalBoxWatcher::FatalBoxWatcher() : state_(std::make_unique<State>()) {
    state_->thread = std::thread([state = state_.get()] {
        const auto deadline = std::chrono::steady_clock::now() + WAIT_FOR_BOX;
        while (!state->stop && std::chrono::steady_clock::now() < deadline) {
            if (HWND box = own_box()) {
                wchar_t text[1024] = {};
                ::GetDlgItemTextW(box, MESSAGE_TEXT_ID, text, static_cast<int>(std::size(text)));
                state->text = orvo::platform::to_utf8(std::filesystem::path(text));
                // OK, as the user clicks it.
                ::PostMessageW(box, WM_COMMAND, IDOK, 0);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
}

FatalBoxWatcher::~FatalBoxWatcher() {
    state_->stop = true;
    if (state_->thread.joinable()) state_->thread.join();
}

std::optional<std::string> FatalBoxWatcher::text() {
    if (state_->thread.joinable()) state_->thread.join();
    return state_->text;
}

}  // namespace testsupport
