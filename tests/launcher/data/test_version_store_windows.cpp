// The version store on Windows: a running agent's file cannot be deleted, and paths may pass
// 260 characters.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/agent/child_process.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/disk/atomic_file.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/sharing_retry_windows.hpp"
#include "launcher/support/platform.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/win32_path_audit.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::platform::long_path;

// Written with Win32 on the long form, as the standard library's own calls stop at 260.
void write_file(const fs::path& path, const std::string& bytes) {
    HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ::CloseHandle(h);
}

bool is_there(const fs::path& path) {
    return orvo::entry_type(path) != fs::file_type::not_found;
}

TEST(PruneOldVersionsWindows, FolderOfARunningAgentIsLeftWholeAndTheRestArePruned) {
    testsupport::TempDataDir dir;
    for (const char* version : {"1.2.0", "1.1.0", "1.0.0", "0.9.0", "0.8.0"})
        testsupport::install_fake_agent(dir.path(), version);
    // Names that list before and after the agent's, and a folder: none may go while it runs.
    const fs::path running_dir = orvo::version_dir("0.9.0");
    const char* beside[] = {"a-first.dll", "orvo-cli.cfg", "zz-last.dat", "lib\\data.bin"};
    fs::create_directories(running_dir / "lib");
    for (const char* name : beside) write_file(running_dir / name, "kept");
    auto running = skyloom::ChildProcess::spawn(
        orvo::set_agent_env(orvo::agent_start_command(orvo::agent_path("0.9.0")), dir.path()));
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(agenttest::eventually([&] { return fs::exists(dir.path() / "fake-agent.log"); }));

    std::ostringstream log;
    orvo::prune_old_versions("1.2.0", log);
    EXPECT_EQ(log.str(), "  Removing old version cli: 0.9.0\n  Removing old version cli: 0.8.0\n");
    EXPECT_TRUE(is_there(orvo::agent_path("0.9.0")));
    for (const char* name : beside) EXPECT_TRUE(is_there(running_dir / name)) << name;
    EXPECT_FALSE(is_there(orvo::version_dir("0.8.0")));
    for (const char* kept : {"1.2.0", "1.1.0", "1.0.0"})
        EXPECT_TRUE(is_there(orvo::agent_path(kept))) << kept;

    running->kill_and_wait();
    std::ostringstream again;
    orvo::prune_old_versions("1.2.0", again);
    EXPECT_EQ(again.str(), "  Removing old version cli: 0.9.0\n");
    EXPECT_FALSE(is_there(running_dir));
}

// Windows has no one-step swap, so a folder being replaced always steps aside first; a run
// killed in between leaves the marker's version only as that copy, which comes back.
TEST(VersionStoreWindows, TheReplacedCopyOfTheMarkersVersionComesBack) {
    testsupport::TempDataDir dir;
    const fs::path versions = orvo::versions_dir();
    fs::create_directories(versions / ".replaced-12-1.3.0");
    fs::create_directories(versions / ".replaced-13-1.2.0");
    write_file(versions / ".replaced-12-1.3.0" / "orvo-cli.exe", "old");
    ASSERT_TRUE(orvo::write_current_version("1.3.0"));

    orvo::remove_staging_leftovers();

    EXPECT_TRUE(is_there(orvo::agent_path("1.3.0")));
    EXPECT_FALSE(is_there(versions / ".replaced-12-1.3.0"));
    EXPECT_FALSE(is_there(versions / ".replaced-13-1.2.0"));
}

// The versions folders are made where missing; anything but a folder at their names is refused.
// (Wine shows a folder link as the folder it leads to, so the link case runs on Linux only.)
TEST(VersionStoreWindows, TheVersionsFoldersAreMadeOrRefusedWhenNotFolders) {
    testsupport::TempDataDir dir;
    ASSERT_TRUE(orvo::prepare_versions_folders());
    EXPECT_EQ(orvo::entry_type(orvo::versions_dir()), fs::file_type::directory);

    testsupport::TempDataDir other;
    const fs::path parent = orvo::versions_dir().parent_path();
    write_file(parent, "not a folder");
    auto prepared = orvo::prepare_versions_folders();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(),
              orvo::platform::to_utf8_lossy(long_path(parent)) + " is not a folder");
}

TEST(LongPath, TakesTheWin32FormOfAbsolutePathsOnly) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"C:/a/./b/../c/", L"\\\\?\\C:\\a\\c"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
        {L"relative\\x", L"relative\\x"},
        {L"\\rooted", L"\\rooted"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(long_path(fs::path(given)).native(), expected) << fs::path(given).string();
}

// A data folder deeper than 400 characters, and a package tree deeper still: installed, made
// current and pruned with no step stopping at 260.
TEST(VersionStoreWindows, InstallsAndPrunesPastTwoHundredSixtyCharacters) {
    testsupport::TempDataDir base;
    // The standard library cannot remove a tree past 260 characters: it goes with Win32, also
    // when the test stops half-way.
    struct RemoveDeepTree {
        fs::path top;
        ~RemoveDeepTree() { (void)orvo::remove_tree(top); }
    } remove_deep{base.path() / std::string(40, 'a')};
    fs::path deep = base.path();
    for (char part = 'a'; deep.native().size() <= 420; ++part) deep /= std::string(40, part);
    testsupport::set_env_path("NESTARI_ORVO_DIR", deep);
    ASSERT_GT(orvo::versions_dir().native().size(), 400u);
    // Wine takes plain long paths too: what counts is that none reaches the system.
    testsupport::PathAudit audit(deep);

    for (const char* version : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) {
        auto staging = orvo::create_staging_folder();
        ASSERT_TRUE(staging) << staging.error();
        fs::path inner = *staging;
        for (int level = 0; level < 4; ++level) {
            inner /= std::string(30, 'x');
            ASSERT_TRUE(::CreateDirectoryW(long_path(inner).c_str(), nullptr)) << ::GetLastError();
        }
        write_file(inner / "data.bin", version);
        write_file(*staging / "orvo-cli.exe", version);
        auto placed = orvo::put_in_place(*staging, version);
        ASSERT_TRUE(placed) << version << ": " << placed.error();
        ASSERT_TRUE(orvo::write_current_version(version)) << version;
    }
    EXPECT_EQ(orvo::read_current_version(), "1.3.0");
    ASSERT_TRUE(is_there(orvo::agent_path("1.3.0")));

    std::ostringstream log;
    orvo::prune_old_versions("1.3.0", log);
    EXPECT_EQ(log.str(), "  Removing old version cli: 1.0.0\n");
    EXPECT_FALSE(is_there(orvo::version_dir("1.0.0")));
    EXPECT_TRUE(is_there(orvo::agent_path("1.1.0")));

    // The same version again replaces its folder; a leftover staging folder goes at the next
    // installation.
    auto again = orvo::create_staging_folder();
    ASSERT_TRUE(again) << again.error();
    write_file(*again / "orvo-cli.exe", "again");
    ASSERT_TRUE(orvo::put_in_place(*again, "1.3.0"));
    auto leftover = orvo::create_staging_folder();
    ASSERT_TRUE(leftover) << leftover.error();
    orvo::remove_staging_leftovers();
    EXPECT_FALSE(is_there(*leftover));
    EXPECT_TRUE(audit.plain_paths().empty())
        << orvo::platform::to_utf8_lossy(audit.plain_paths().front());
    EXPECT_TRUE(orvo::remove_tree(remove_deep.top));
    EXPECT_FALSE(is_there(remove_deep.top));
}

// Holds a file or folder open without delete sharing, as a virus scanner reading a fresh file
// does, and lets go after a while.
class ScannerHold {
  public:
    ScannerHold(const fs::path& path, std::chrono::milliseconds hold)
        : handle_(::CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
        if (handle_ != INVALID_HANDLE_VALUE)
            release_ = std::thread([this, hold] {
                std::this_thread::sleep_for(hold);
                ::CloseHandle(handle_);
            });
    }
    ScannerHold(const ScannerHold&) = delete;
    ScannerHold& operator=(const ScannerHold&) = delete;
    ~ScannerHold() {
        if (release_.joinable()) release_.join();
    }
    bool holding() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
    std::thread release_;
};

// A folder renamed while it is held open: the installation waits the hold out instead of
// failing with "Access is denied.". On Windows a file held open inside the folder is enough to
// refuse the rename; Wine refuses only while the folder itself is held, so that is held here
// (the refusal and its retry are the same). Both renames of an installation: a new version's
// staging folder into place, and an installed version's folder stepping aside for its
// replacement.
TEST(VersionStoreWindows, FolderRenamesWaitOutAFileHeldOpenInside) {
    struct Case {
        const char* name;
        bool replacing;
    };
    for (const Case& c : {Case{"new version", false}, Case{"replaced version", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDataDir dir;
        if (c.replacing) {
            auto first = orvo::create_staging_folder();
            ASSERT_TRUE(first) << first.error();
            write_file(*first / "orvo-cli.exe", "old");
            ASSERT_TRUE(orvo::put_in_place(*first, "1.0.0"));
        }
        auto staging = orvo::create_staging_folder();
        ASSERT_TRUE(staging) << staging.error();
        write_file(*staging / "orvo-cli.exe", "new");
        const fs::path held_folder = c.replacing ? orvo::version_dir("1.0.0") : *staging;

        ScannerHold hold(held_folder, std::chrono::milliseconds(400));
        ASSERT_TRUE(hold.holding()) << ::GetLastError();
        // The refusal the retry is for: a plain rename fails while the file is held.
        const fs::path elsewhere = dir.path() / "elsewhere";
        ASSERT_FALSE(
            ::MoveFileExW(long_path(held_folder).c_str(), long_path(elsewhere).c_str(), 0));
        EXPECT_TRUE(orvo::is_sharing_refusal(::GetLastError())) << ::GetLastError();

        auto placed = orvo::put_in_place(*staging, "1.0.0");
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_FALSE(is_there(*staging));
        ASSERT_TRUE(orvo::read_file(orvo::agent_path("1.0.0")).has_value());
        EXPECT_EQ(*orvo::read_file(orvo::agent_path("1.0.0")), "new");
    }
}

}  // namespace
