// The version store on Windows: a running agent's file cannot be deleted, and paths may pass
// 260 characters.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "desktop/agent/child_process.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/support/platform.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tests/support/test_env.hpp"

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
    fs::path deep = base.path();
    for (char part = 'a'; deep.native().size() <= 420; ++part) deep /= std::string(40, part);
    testsupport::set_env_path("NESTARI_ORVO_DIR", deep);
    ASSERT_GT(orvo::versions_dir().native().size(), 400u);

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
    EXPECT_TRUE(orvo::remove_tree(deep));
    EXPECT_FALSE(is_there(deep));
}

}  // namespace
