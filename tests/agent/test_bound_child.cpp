// A child bound to the program's life ends with the program however the program ends: here the
// program is a host process that holds the bound fake agent and is killed (SIGKILL, or
// TerminateProcess), which gives it no chance to stop anything itself.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "desktop/agent/child_process.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace agenttest;
using skyloom::ChildProcess;

// Gone, or (on Linux) a zombie that nobody has reaped yet: either way it runs no more.
bool process_ended(long pid) {
#ifdef _WIN32
    return !process_exists(pid);
#else
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
           line[end_of_name + 2] == 'Z';
#endif
}

TEST(BoundChild, EndsWhenTheProgramHoldingItIsKilled) {
    testsupport::TempDataDir dir;
    const auto agent = testsupport::install_fake_agent(dir.path(), "1.0.0");
    auto host = ChildProcess::spawn(command_for(
        BOUND_CHILD_HOST_PATH, {agent.string(), "start", "--foreground"}, orvo::StdHandle::Pipe));
    ASSERT_TRUE(host) << host.error();
    auto out = host->take_stdout();
    ASSERT_TRUE(out);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
        auto count = out->read_until({&c, 1}, deadline);
        if (!count || *count == 0) break;
        line += c;
    }
    ASSERT_NE(line.find('\n'), std::string::npos) << "the host wrote no process id: " << line;
    const long agent_pid = std::stol(line);
    ASSERT_FALSE(process_ended(agent_pid));

    host->kill_and_wait();
    EXPECT_TRUE(eventually([&] { return process_ended(agent_pid); }, 30s))
        << "the agent outlived the program that held it";
}

// Stop ends a bound child as it ends any other, and learns how it ended.
TEST(BoundChild, TerminationEndsIt) {
    testsupport::TempDataDir dir;
    const auto agent = testsupport::install_fake_agent(dir.path(), "1.0.0");
    auto child = ChildProcess::spawn(command_for(agent, {"start", "--foreground"}),
                                     ChildProcess::Lifetime::BoundToProgram);
    ASSERT_TRUE(child) << child.error();
    const long pid = child->pid();
    child->kill_and_wait();
    EXPECT_TRUE(process_ended(pid));
#ifdef _WIN32
    EXPECT_EQ(child->exit_status(), (skyloom::ExitStatus{skyloom::ExitStatus::Kind::Code, 1}));
#else
    EXPECT_EQ(child->exit_status(),
              (skyloom::ExitStatus{skyloom::ExitStatus::Kind::Signal, SIGKILL}));
#endif
}

}  // namespace
