/*
 * Checks the commands built for the agent's start, pair and status roles, and the function that
 * puts the data folder into a command's environment. No process is started: commands are compared
 * as plain data. Several checks use this process's own environment, so a test that needs a
 * variable there sets it before building the command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/data/agent_command.hpp"
#include "launcher/support/platform.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using orvo::AgentCommand;
using orvo::StdHandle;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Returns every match in order, so a duplicate shows up as a second value. Names are compared
// exactly, also where the system ignores letter case.
std::vector<std::string> values_named(const Env& env, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : env)
        if (n == name) values.push_back(v);
    return values;
}

struct RoleCase {
    const char* name;
    AgentCommand command;
    std::vector<std::string> args;
    StdHandle out;
    StdHandle err;
};

TEST(AgentCommand, EachRoleHasItsArgumentsAndHandlesAndTheWholeEnvironment) {
    // Set before the table is built, because each command carries its own list of variables.
    testsupport::set_env("SKYLOOM_TEST_INHERITED", std::string("kept as is"));
    const fs::path program = "/opt/orvo/orvo-cli";
    const RoleCase cases[] = {
        {"start",
         orvo::agent_start_command(program),
         {"start", "--foreground"},
         StdHandle::Null,
         StdHandle::Null},
        {"pair",
         orvo::agent_pair_command(program, "https://a.example/x"),
         {"pair", "--json", "--server", "https://a.example/x"},
         StdHandle::Pipe,
         StdHandle::Pipe},
        {"status",
         orvo::agent_status_command(program),
         {"status", "--json"},
         StdHandle::Pipe,
         StdHandle::Null},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.command.program, program) << c.name;
        EXPECT_EQ(c.command.args, c.args) << c.name;
        EXPECT_EQ(c.command.stdin_handle, StdHandle::Null) << c.name;
        EXPECT_EQ(c.command.stdout_handle, c.out) << c.name;
        EXPECT_EQ(c.command.stderr_handle, c.err) << c.name;
        EXPECT_TRUE(c.command.no_window) << c.name;
        // Compares the full list, order included, so a role may neither add nor drop a variable.
        EXPECT_EQ(c.command.env, orvo::platform::environment()) << c.name;
        EXPECT_EQ(values_named(c.command.env, "SKYLOOM_TEST_INHERITED"),
                  std::vector<std::string>{"kept as is"})
            << c.name;
    }
}

TEST(SetAgentEnv, AppendsWhenAbsentAndReplacesWithoutDuplicating) {
    AgentCommand command{.env = {{"PATH", "/bin"}, {"HOME", "/root"}}};
    orvo::set_agent_env(command, "/data/one");
    EXPECT_EQ(command.env,
              (Env{{"PATH", "/bin"}, {"HOME", "/root"}, {"NESTARI_ORVO_DIR", "/data/one"}}));

    // Set again: the same entry changes, in place, and a stray second copy goes.
    command.env.emplace_back("NESTARI_ORVO_DIR", "/stale");
    // The inner call runs first and hands back the command it changed, so the outer one works on
    // the same object and "/data/three" remains.
    orvo::set_agent_env(orvo::set_agent_env(command, "/data/two"), "/data/three");
    EXPECT_EQ(command.env,
              (Env{{"PATH", "/bin"}, {"HOME", "/root"}, {"NESTARI_ORVO_DIR", "/data/three"}}));
}

TEST(SetAgentEnv, LetterCaseOfTheNameCountsOnlyWhereTheOsSaysSo) {
    AgentCommand command{.env = {{"Nestari_Orvo_Dir", "/inherited"}, {"PATH", "/bin"}}};
    orvo::set_agent_env(command, "/data");
    // Where case is ignored, the entry keeps its place but takes the new spelling as well as the
    // value. Elsewhere the two names are different variables, and the new one is appended.
    if (orvo::platform::env_names_ignore_case()) {
        EXPECT_EQ(command.env, (Env{{"NESTARI_ORVO_DIR", "/data"}, {"PATH", "/bin"}}));
    } else {
        EXPECT_EQ(command.env, (Env{{"Nestari_Orvo_Dir", "/inherited"},
                                    {"PATH", "/bin"},
                                    {"NESTARI_ORVO_DIR", "/data"}}));
    }
}

TEST(SetAgentEnv, ChainsOnAFreshCommandEvenWhenTheParentHasTheVariable) {
    testsupport::set_env("NESTARI_ORVO_DIR", std::string("/from/parent"));
    AgentCommand command = orvo::set_agent_env(orvo::agent_status_command("/x/orvo-cli"), "/d");
    EXPECT_EQ(values_named(command.env, "NESTARI_ORVO_DIR"), std::vector<std::string>{"/d"});
    // Equal sizes show that the inherited entry was replaced; appending would make the list one
    // longer.
    EXPECT_EQ(command.env.size(), orvo::platform::environment().size());
}

}  // namespace
