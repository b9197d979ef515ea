// A data folder past 260 characters: every path the launcher hands to the system below it is in
// the \\?\ form, which Windows needs there by default (LongPathsEnabled=0). Wine opens plain long
// paths too, so the tests look at the paths themselves (PathAudit), not only at the outcome.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <variant>

#include "launcher/data/config.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/disk/atomic_file.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/instance_lock.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/platform.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/win32_path_audit.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::platform::long_path;

class LongPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        deep_ = base_.path();
        for (char part = 'a'; deep_.native().size() <= 300; ++part) deep_ /= std::string(40, part);
        std::error_code ec;
        orvo::create_private_directories(deep_, ec);
        ASSERT_FALSE(ec) << ec.message();
        testsupport::set_env_path("NESTARI_ORVO_DIR", deep_);
    }
    // The standard library cannot remove a tree past 260 characters.
    void TearDown() override { (void)orvo::remove_tree(base_.path() / std::string(40, 'a')); }

    testsupport::TempDataDir base_;
    fs::path deep_;
};

std::string listed(const std::vector<std::wstring>& paths) {
    std::string text;
    for (const auto& path : paths) text += orvo::platform::to_utf8_lossy(path) + "\n";
    return text;
}

// The audit itself: a plain path below the folder is seen, through Win32 and through the
// standard library (the C runtime's calls).
TEST_F(LongPaths, AuditSeesPlainPathsThroughWin32AndTheStandardLibrary) {
    testsupport::PathAudit audit(deep_);
    ::GetFileAttributesW((deep_ / "absent").c_str());
    EXPECT_EQ(audit.plain_paths().size(), 1u);
    audit.clear();
    std::error_code ec;
    (void)fs::exists(deep_ / "absent", ec);
    EXPECT_FALSE(audit.plain_paths().empty());
    audit.clear();
    ::GetFileAttributesW(long_path(deep_ / "absent").c_str());
    EXPECT_TRUE(audit.plain_paths().empty());
}

TEST_F(LongPaths, TheInstallLockIsTakenOnTheLongForm) {
    testsupport::PathAudit audit(deep_);
    {
        auto lock = orvo::InstanceLock::take(deep_ / "skyloom-install.lock");
        EXPECT_EQ(lock.state(), orvo::InstanceLock::State::Held) << lock.error();
        auto second = orvo::InstanceLock::take(deep_ / "skyloom-install.lock");
        EXPECT_EQ(second.state(), orvo::InstanceLock::State::HeldElsewhere) << second.error();
    }
    EXPECT_EQ(listed(audit.plain_paths()), "");
}

TEST_F(LongPaths, FileWritesAndReadsUseTheLongForm) {
    testsupport::PathAudit audit(deep_);
    const fs::path file = deep_ / "orvo-cli-current";
    ASSERT_TRUE(orvo::write_file_atomically(file, "1.0.0"));
    ASSERT_TRUE(orvo::write_file_atomically(file, "1.1.0"));
    auto read = orvo::read_file(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "1.1.0");
    auto created = orvo::create_file_exclusively(deep_ / "made-once", "x");
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(*created);
    std::error_code ec;
    orvo::create_private_directories(deep_ / "new" / "below", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(listed(audit.plain_paths()), "");
}

// An orvo.json this program cannot read is kept as a backup before it is replaced.
TEST_F(LongPaths, ConfigAndItsBackupsUseTheLongForm) {
    ASSERT_TRUE(orvo::write_file_atomically(deep_ / "orvo.json", "{\"token\": \"t\", }"));
    testsupport::PathAudit audit(deep_);
    EXPECT_TRUE(std::holds_alternative<orvo::Saved>(orvo::save_server_url("https://example.test")));
    EXPECT_EQ(orvo::load_server_url(), "https://example.test");
    auto backup = orvo::read_file(deep_ / "orvo.json.bak");
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(*backup, "{\"token\": \"t\", }");
    EXPECT_EQ(listed(audit.plain_paths()), "");
}

// What the unpacking is handed: the staging folder with its links resolved, in the long form.
TEST_F(LongPaths, CanonicalGivesTheLongForm) {
    std::error_code ec;
    const fs::path resolved = orvo::platform::canonical(deep_, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(resolved.native().starts_with(L"\\\\?\\")) << resolved.string();
    EXPECT_EQ(orvo::entry_type(resolved), fs::file_type::directory);
    orvo::platform::canonical(deep_ / "absent", ec);
    EXPECT_TRUE(ec);
}

}  // namespace
