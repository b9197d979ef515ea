#pragma once

// Windows only. Another program may hold a file open without delete sharing for a moment: a
// virus scanner reading a freshly written or unpacked file, the agent, an indexer. Windows
// then refuses to replace or rename that file, or to rename a folder it is in. Such refusals
// are retried for a while with a short pause; any other failure is returned at once.

#include <windows.h>

#include <chrono>
#include <thread>

namespace orvo {

constexpr auto SHARING_RETRY_FOR = std::chrono::seconds(2);
constexpr auto SHARING_RETRY_PAUSE = std::chrono::milliseconds(20);

inline bool is_sharing_refusal(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

// `attempt` makes the Win32 call and returns whether it succeeded; on failure GetLastError()
// holds the code of the last attempt when this returns.
template <class Attempt>
bool retry_sharing_refusals(Attempt attempt) {
    const auto give_up = std::chrono::steady_clock::now() + SHARING_RETRY_FOR;
    while (!attempt()) {
        const DWORD code = ::GetLastError();
        if (!is_sharing_refusal(code) || std::chrono::steady_clock::now() >= give_up) {
            ::SetLastError(code);
            return false;
        }
        std::this_thread::sleep_for(SHARING_RETRY_PAUSE);
    }
    return true;
}

}  // namespace orvo
