#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>

#include "desktop/agent/child_process.hpp"
#include "launcher/data/agent_command.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace agenttest;
using skyloom::ChildProcess;
using State = skyloom::ChildProcess::State;
using orvo::StdHandle;

// Every case holds for a child bound to this program's life as for one that is not.
class ChildProcessTest : public ::testing::TestWithParam<ChildProcess::Lifetime> {
  protected:
    // Must stay declared before agent, whose initializer already uses dir.path().
    testsupport::TempDataDir dir;
    std::filesystem::path agent = testsupport::install_fake_agent(dir.path(), "1.0.0");

    // Throws because ASSERT_ macros only work in functions returning void. On a std::async thread
    // the exception is kept in the future and rethrown by get().
    ChildProcess spawn_ok(const orvo::AgentCommand& command) {
        auto child = ChildProcess::spawn(command, GetParam());
        if (!child) throw std::runtime_error("spawn failed: " + child.error());
        return std::move(*child);
    }
    // The log entry of the run with this pid, once the child has written it.
    nlohmann::json log_of(long pid) {
        nlohmann::json found;
        // The child logs at its own pace after spawn has returned, so this polls, for 10 seconds
        // by default. On a timeout the result is a null value.
        eventually([&] {
            for (auto& run : testsupport::read_fake_log(dir.path()))
                if (run["pid"] == pid) found = run;
            return !found.is_null();
        });
        return found;
    }
};

TEST_P(ChildProcessTest, LivesUntilTerminatedThenIsReapedWithoutZombie) {
    auto child = spawn_ok(command_for(agent, {"start", "--foreground"}));
    auto run = log_of(child.pid());
    ASSERT_FALSE(run.is_null());
    EXPECT_EQ(run["args"], nlohmann::json({"start", "--foreground"}));
    // The log entry has been seen by now, so Alive here means a program that really started, not
    // one still on its way.
    EXPECT_EQ(child.try_wait(), State::Alive);
    EXPECT_EQ(child.wait_until(std::chrono::steady_clock::now() + 50ms), State::Alive);

    child.kill_and_wait();
    EXPECT_EQ(child.try_wait(), State::Ended);
    // process_exists is also true for a zombie, so false proves that the child was reaped and not
    // merely killed.
    EXPECT_FALSE(process_exists(child.pid()));
    child.terminate();  // after the reap the pid is no longer ours: nothing happens
    EXPECT_TRUE(child.wait());
}

TEST_P(ChildProcessTest, ChildEndingByItselfIsSeenAsEnded) {
    // A non-zero exit code is still a plain Ended: the state tells that the child is over, not
    // whether it succeeded.
    testsupport::write_fake_script(dir.path(), {{"status", {{"exit_code", 3}}}});
    auto child = spawn_ok(command_for(agent, {"status", "--json"}));
    EXPECT_EQ(child.wait_until(std::chrono::steady_clock::now() + 10s), State::Ended);
    EXPECT_EQ(child.try_wait(), State::Ended);
    EXPECT_FALSE(process_exists(child.pid()));
}

TEST_P(ChildProcessTest, TryWaitReportsEndOnceTheChildExits) {
    testsupport::write_fake_script(dir.path(), {{"status", {{"delay_ms", 100}}}});
    auto child = spawn_ok(command_for(agent, {"status"}));
    // Relies on the scripted 100 ms delay to keep the child running past this first look.
    EXPECT_EQ(child.try_wait(), State::Alive);
    EXPECT_TRUE(eventually([&] { return child.try_wait() == State::Ended; }));
}

TEST_P(ChildProcessTest, WaitWithoutLimitReturnsAfterExit) {
    testsupport::write_fake_script(dir.path(), {{"status", {{"delay_ms", 50}, {"exit_code", 1}}}});
    auto child = spawn_ok(command_for(agent, {"status"}));
    // True although the child exits with 1: the result is about the wait, not about the child's
    // success.
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(child.try_wait(), State::Ended);
}

TEST_P(ChildProcessTest, ProgramsThatCannotRunFailAtCreation) {
    auto not_executable = dir.path() / "plain-file";
    dir.write("plain-file", "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);
    auto garbage = dir.path() / "garbage";
    dir.write("garbage", std::string(64, '\x7f'));
    ::chmod(garbage.c_str(), 0755);

    struct Case {
        std::filesystem::path program;
        int code;
    };
    for (const auto& [program, code] : {Case{dir.path() / "missing" / "orvo-cli", ENOENT},
                                        Case{not_executable, EACCES}, Case{garbage, ENOEXEC}}) {
        auto child = ChildProcess::spawn(command_for(program, {"start"}), GetParam());
        ASSERT_FALSE(child.has_value()) << program;
        EXPECT_EQ(child.error(),
                  std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
    }
}

TEST_P(ChildProcessTest, DataFolderReachesChildExactlyOnce) {
    // The parent holds a different value; the command's own replaces it, not joins it.
    ::setenv("NESTARI_ORVO_DIR", "/nonexistent/elsewhere", 1);
    auto command = orvo::agent_start_command(agent);
    orvo::set_agent_env(command, dir.path());
    ::setenv("NESTARI_ORVO_DIR", dir.path().c_str(), 1);
    auto child = spawn_ok(command);
    auto run = log_of(child.pid());
    // Killed before the assertions, since a failing ASSERT leaves the test at once and the dropped
    // handle would not stop the child.
    child.kill_and_wait();
    ASSERT_FALSE(run.is_null());
    EXPECT_EQ(run["data_dir"], dir.path().string());
    // Checking the value alone could miss a duplicate; an entry added beside the inherited one
    // would make this 2.
    EXPECT_EQ(run["env_count"], 1);
}

TEST_P(ChildProcessTest, ChildHoldsOnlyItsStandardDescriptors) {
    testsupport::write_fake_script(dir.path(), {{"pair", {{"stdout", {"x"}}, {"hang", true}}}});
    auto piped = spawn_ok(command_for(agent, {"pair"}, StdHandle::Pipe, StdHandle::Pipe));
    // Started while the first child's pipes are still open in this process, so a descriptor open
    // to inheritance would show up in this child's list.
    auto second = spawn_ok(command_for(agent, {"start"}));
    auto first_run = log_of(piped.pid());
    auto second_run = log_of(second.pid());
    piped.kill_and_wait();
    second.kill_and_wait();
    EXPECT_EQ(first_run["fds"], nlohmann::json({0, 1, 2}));
    // Neither the first child's pipe ends nor anything else of this process leaked in.
    EXPECT_EQ(second_run["fds"], nlohmann::json({0, 1, 2}));
}

TEST_P(ChildProcessTest, PipesCarryEachStreamSeparately) {
    testsupport::write_fake_script(
        dir.path(), {{"pair", {{"stdout", {"out 1", "out 2"}}, {"stderr", {"err 1"}}}}});
    auto child = spawn_ok(command_for(agent, {"pair"}, StdHandle::Pipe, StdHandle::Pipe));
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    ASSERT_TRUE(out && err);
    // The reader is handed over once; a second take finds nothing.
    EXPECT_FALSE(child.take_stdout().has_value());
    bool out_ended = false, err_ended = false;
    // Reading the streams one after the other is enough for these few short lines. A child that
    // filled the unread pipe would block and never end the first stream.
    EXPECT_EQ(read_to_end(*out, out_ended), "out 1\nout 2\n");
    EXPECT_EQ(read_to_end(*err, err_ended), "err 1\n");
    EXPECT_TRUE(out_ended && err_ended);
    EXPECT_TRUE(child.wait());
}

TEST_P(ChildProcessTest, NullRoleHasNoPipe) {
    auto child = spawn_ok(command_for(agent, {"start"}));
    EXPECT_FALSE(child.take_stdout().has_value());
    EXPECT_FALSE(child.take_stderr().has_value());
    child.kill_and_wait();
}

TEST_P(ChildProcessTest, ReadUntilGivesUpAtTheDeadline) {
    // A hanging child without output keeps its end of the pipe open, so the read meets neither
    // data nor an end, only the deadline.
    testsupport::write_fake_script(dir.path(), {{"status", {{"hang", true}}}});
    auto child = spawn_ok(command_for(agent, {"status"}, StdHandle::Pipe));
    auto out = child.take_stdout();
    char buffer[16];
    auto count = out->read_until(buffer, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error(), skyloom::PipeReader::TIMED_OUT);
    child.kill_and_wait();
    bool ended = false;
    // The reader stays usable after a timeout. The end arrives now only if the killed child held
    // the last write end, so a copy left open in this process would fail the test.
    read_to_end(*out, ended);
    EXPECT_TRUE(ended);
}

// Children started from two threads at once: every reader still sees its own stream end when
// its child exits, although hanging children are alive all along.
TEST_P(ChildProcessTest, ReaderSeesEndWhileOtherChildrenLive) {
    testsupport::write_fake_script(dir.path(), {{"status", {{"stdout", {"done"}}}}});
    constexpr int ROUNDS = 8;
    // These children hang with pipes of their own. If one inherited the write end of a "status"
    // child's pipe, that reader would get "done" but no end within its 5 seconds.
    auto hangers = std::async(std::launch::async, [&] {
        std::vector<ChildProcess> alive;
        for (int i = 0; i < ROUNDS; ++i)
            alive.push_back(spawn_ok(command_for(agent, {"start"}, StdHandle::Pipe)));
        return alive;
    });
    int ended_count = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        auto child = spawn_ok(command_for(agent, {"status"}, StdHandle::Pipe));
        auto out = child.take_stdout();
        bool ended = false;
        EXPECT_EQ(read_to_end(*out, ended, 5s), "done\n");
        // Adds 1 for each stream that ended in time, so 8 rounds must give 8.
        ended_count += ended;
        child.wait();
    }
    // Collected only after every reader has finished, which keeps the hanging children alive
    // throughout the loop above.
    auto alive = hangers.get();
    for (auto& child : alive) {
        EXPECT_EQ(child.try_wait(), State::Alive);
        child.kill_and_wait();
        EXPECT_FALSE(process_exists(child.pid()));
    }
    EXPECT_EQ(ended_count, ROUNDS);
}

TEST_P(ChildProcessTest, ReleasingAHandleNeverStopsTheProcess) {
    long pid = 0;
    {
        auto child = spawn_ok(command_for(agent, {"start"}));
        pid = child.pid();
        // Two handles go away at the end of this block, the moved-from one and the one that took
        // over; neither may take the process with it.
        auto moved = std::move(child);
        EXPECT_EQ(moved.try_wait(), State::Alive);
    }
    EXPECT_TRUE(process_exists(pid));
    // Clean up the orphan by hand so the test leaves nothing behind.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // No handle is left to reap the child, so waitpid does it here; otherwise a zombie would stay
    // until the test program ends.
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, 0);
}

// Gone, or a zombie that only waits for whoever adopted it to reap it.
bool process_ended(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

long grandchild_pid(const testsupport::TempDataDir& dir) {
    long pid = 0;
    eventually([&] {
        for (auto& run : testsupport::read_fake_log(dir.path()))
            if (run["role"] == "grandchild") pid = run["pid"].get<long>();
        return pid != 0;
    });
    return pid;
}

// What a bound child starts lives in the child's process group and ends with it: when it is
// terminated, and when it ends by itself (then no pipe of ours stays open in a grandchild).
TEST(BoundChildGroup, WhatTheChildStartedEndsWithIt) {
    for (const bool ends_by_itself : {false, true}) {
        SCOPED_TRACE(ends_by_itself ? "ends by itself" : "terminated");
        testsupport::TempDataDir dir;
        const auto agent = testsupport::install_fake_agent(dir.path(), "1.0.0");
        nlohmann::json start = {{"grandchild", true}};
        if (ends_by_itself)
            start["delay_ms"] = 200;
        else
            start["hang"] = true;
        testsupport::write_fake_script(dir.path(), {{"start", start}});
        auto child = ChildProcess::spawn(command_for(agent, {"start"}, StdHandle::Pipe),
                                         ChildProcess::Lifetime::BoundToProgram);
        ASSERT_TRUE(child) << child.error();
        const long grandchild = grandchild_pid(dir);
        ASSERT_NE(grandchild, 0);
        EXPECT_FALSE(process_ended(grandchild));
        if (ends_by_itself) {
            ASSERT_TRUE(eventually([&] { return child->try_wait() == State::Ended; }));
            auto out = child->take_stdout();
            bool ended = false;
            read_to_end(*out, ended, 5s);
            EXPECT_TRUE(ended);
        } else {
            child->kill_and_wait();
        }
        EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, ChildProcessTest,
                         ::testing::Values(ChildProcess::Lifetime::Independent,
                                           ChildProcess::Lifetime::BoundToProgram),
                         [](const auto& info) {
                             // The returned text ends the test's name, as in
                             // Lifetimes/ChildProcessTest.NullRoleHasNoPipe/Independent. Names
                             // must be unique, so a further lifetime needs its own branch here or
                             // it would clash with "BoundToProgram".
                             return info.param == ChildProcess::Lifetime::Independent
                                        ? "Independent"
                                        : "BoundToProgram";
                         });

}  // namespace
