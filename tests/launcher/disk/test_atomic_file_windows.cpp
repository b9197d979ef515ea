// Replacing orvo.json on Windows while the agent holds it open for reading: Windows refuses a
// rename over a file opened without delete sharing.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/data/config.hpp"
#include "launcher/disk/atomic_file.hpp"
#include "launcher/support/text.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
}

// As a reader that does not expect the file to be renamed over would open it.
HANDLE open_without_delete_sharing(const fs::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether UTF-8 text holds a CJK ideograph (U+4E00..U+9FFF: E4 B8 80 .. E9 BF BF).
bool has_chinese(const std::string& text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xe4 && lead <= 0xe9 &&
            (lead != 0xe4 || static_cast<unsigned char>(text[i + 1]) >= 0xb8))
            return true;
    }
    return false;
}

const std::string ORIGINAL = R"({"zeta": [1], "token": "secret"})";

TEST(SaveServerUrlWindows, WaitsForAReaderThatLetsGoSoon) {
    testsupport::TempDataDir dir;
    dir.write("orvo.json", ORIGINAL);
    const fs::path file = dir.path() / "orvo.json";
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
    HANDLE reader = open_without_delete_sharing(file);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The reader keeps the file for a moment, as the agent reading its token would.
    std::thread agent([reader] {
        std::this_thread::sleep_for(300ms);
        ::CloseHandle(reader);
    });
    auto outcome = orvo::save_server_url("https://a.example");
    agent.join();

    EXPECT_EQ(outcome, orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(*dir.read("orvo.json"),
              "{\n  \"server_url\": \"https://a.example\",\n  \"token\": \"secret\",\n"
              "  \"zeta\": [\n    1\n  ]\n}");
    EXPECT_NE(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(entries_of(dir.path()), std::vector<fs::path>{"orvo.json"});
}

TEST(SaveServerUrlWindows, AReaderThatNeverLetsGoFailsTheSaveAndKeepsTheFile) {
    testsupport::TempDataDir dir;
    dir.write("orvo.json", ORIGINAL);
    HANDLE reader = open_without_delete_sharing(dir.path() / "orvo.json");
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto outcome = orvo::save_server_url("https://a.example");
    ::CloseHandle(reader);

    ASSERT_TRUE(std::holds_alternative<orvo::SaveFailed>(outcome));
    const auto& message = std::get<orvo::SaveFailed>(outcome).message;
    EXPECT_TRUE(message.starts_with("Write config failed: ")) << message;
    const std::string detail = message.substr(std::string("Write config failed: ").size());
    EXPECT_FALSE(detail.empty());
    // The window reads it as UTF-8, whatever the ANSI code page; the system's line break stays
    // out of it.
    EXPECT_TRUE(orvo::is_valid_utf8(detail)) << detail;
    EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos) << detail;
    if (::GetACP() == 936) {
        EXPECT_TRUE(has_chinese(detail)) << detail;
    }
    EXPECT_EQ(*dir.read("orvo.json"), ORIGINAL);
    EXPECT_EQ(entries_of(dir.path()), std::vector<fs::path>{"orvo.json"});
}

// Each rescue of a damaged file takes a fresh name: the first backup stays when the file is
// damaged again.
TEST(SaveServerUrlWindows, ALaterBackupKeepsTheEarlierOne) {
    testsupport::TempDataDir dir;
    const std::string damaged[] = {R"({"token": "first",})", R"({"token": "second",})"};
    for (const auto& content : damaged) {
        dir.write("orvo.json", content);
        ASSERT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
    }
    EXPECT_EQ(dir.read("orvo.json.bak"), damaged[0]);
    EXPECT_EQ(dir.read("orvo.json.bak.1"), damaged[1]);
}

// This test program, started suspended: a process that lives until the object goes, or, once
// ended, the id of one that is gone.
class SuspendedChild {
  public:
    SuspendedChild() {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
        if (!::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                              nullptr, &startup, &info_))
            info_ = {};
    }
    SuspendedChild(const SuspendedChild&) = delete;
    SuspendedChild& operator=(const SuspendedChild&) = delete;
    ~SuspendedChild() { end(); }

    DWORD pid() const { return info_.dwProcessId; }
    void end() {
        if (info_.hProcess == nullptr) return;
        ::TerminateProcess(info_.hProcess, 1);
        ::WaitForSingleObject(info_.hProcess, 10000);
        ::CloseHandle(info_.hThread);
        ::CloseHandle(info_.hProcess);
        info_.hProcess = nullptr;
    }

  private:
    PROCESS_INFORMATION info_{};
};

// A save clears the temporaries that writers which are gone left behind; a live writer's, this
// process's own and what is only named alike stay.
TEST(WriteFileAtomicallyWindows, RemovesOnlyTheTemporariesOfWritersThatAreGone) {
    testsupport::TempDataDir dir;
    SuspendedChild live;
    SuspendedChild gone;
    ASSERT_NE(live.pid(), 0u);
    ASSERT_NE(gone.pid(), 0u);
    gone.end();
    const std::string dead = std::to_string(gone.pid());
    const std::vector<std::string> stale = {".orvo.json." + dead + "-0.tmp",
                                            ".orvo.json." + dead + "-4294967295.tmp"};
    std::vector<fs::path> kept = {
        ".orvo.json." + std::to_string(live.pid()) + "-0.tmp",
        ".orvo.json." + std::to_string(::GetCurrentProcessId()) + "-999.tmp",
        ".orvo-cli-current." + dead + "-0.tmp",
        ".orvo.json." + dead + ".tmp",
    };
    for (const auto& name : stale) dir.write(name, "{}");
    for (const auto& name : kept) dir.write(name, "{}");

    ASSERT_TRUE(orvo::write_file_atomically(dir.path() / "orvo.json", "{}"));
    kept.push_back("orvo.json");
    std::sort(kept.begin(), kept.end());
    auto found = entries_of(dir.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, kept);
}

// The stage that runs these tests under code page 936 names it, so a run that silently fell back
// to another code page does not pass for one that tested it.
TEST(SaveServerUrlWindows, RunsUnderTheCodePageTheStageAskedFor) {
    const char* asked = std::getenv("SKYLOOM_EXPECT_ACP");
    if (asked == nullptr) GTEST_SKIP() << "no code page asked for";
    EXPECT_EQ(std::to_string(::GetACP()), asked);
}

}  // namespace
