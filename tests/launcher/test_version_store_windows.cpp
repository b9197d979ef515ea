// Pruning on Windows, where the executable of a running agent cannot be deleted.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "desktop/agent/child_process.hpp"
#include "launcher/agent_command.hpp"
#include "launcher/paths.hpp"
#include "launcher/version_store.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PruneOldVersionsWindows, FolderOfARunningAgentIsSkippedAndTheRestArePruned) {
    testsupport::TempDataDir dir;
    for (const char* version : {"1.2.0", "1.1.0", "1.0.0", "0.9.0", "0.8.0"})
        testsupport::install_fake_agent(dir.path(), version);
    auto running = skyloom::ChildProcess::spawn(
        orvo::set_agent_env(orvo::agent_start_command(orvo::agent_path("0.9.0")), dir.path()));
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(agenttest::eventually([&] { return fs::exists(dir.path() / "fake-agent.log"); }));

    std::ostringstream log;
    orvo::prune_old_versions("1.2.0", log);
    EXPECT_EQ(log.str(), "  Removing old version cli: 0.9.0\n  Removing old version cli: 0.8.0\n");
    EXPECT_TRUE(fs::exists(orvo::agent_path("0.9.0")));
    EXPECT_FALSE(fs::exists(orvo::version_dir("0.8.0")));
    for (const char* kept : {"1.2.0", "1.1.0", "1.0.0"})
        EXPECT_TRUE(fs::exists(orvo::agent_path(kept))) << kept;

    running->kill_and_wait();
    std::ostringstream again;
    orvo::prune_old_versions("1.2.0", again);
    EXPECT_EQ(again.str(), "  Removing old version cli: 0.9.0\n");
    EXPECT_FALSE(fs::exists(orvo::version_dir("0.9.0")));
}

}  // namespace
