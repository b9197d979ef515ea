// The agent's and the pairing run's processes as update() handles them: supervision at each
// tick, stale reports, termination on every path, and no process or pipe left behind.

#include <gtest/gtest.h>

#include "desktop/app/pairing_control.hpp"
#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::create_app;
using skyloom::update;

const std::string VERSION = "1.0.0";
const std::string PAIR_URL_LINE = R"({"event":"pair_url","url":"http://127.0.0.1:9/pair?c=1"})";

std::vector<std::string> english() {
    return {"en-US"};
}

// An installed agent and no server address: the app starts in Setup and runs no check.
App app_with_agent(const testsupport::TempDataDir& dir, const json& script = json::object()) {
    install_agent(dir, VERSION);
    testsupport::write_fake_script(dir.path(), script);
    return create_app(english);
}

TEST(AppAgent, AgentEndingByItselfIsNoticedAtTheNextTick) {
    testsupport::TempDataDir dir;
    App app = app_with_agent(dir, {{"start", {{"delay_ms", 300}, {"exit_code", 3}}}});
    update(app, Message::Start{});
    ASSERT_TRUE(app.agent_process);
    const long pid = app.agent_process->pid();
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.running; }));
    ASSERT_TRUE(tick_until(app, [](const App& a) { return !a.running; }));
    EXPECT_FALSE(app.agent_process);
    EXPECT_FALSE(app.running_version);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(app.phase.is<Phase::Setup>());
    // A query started while the agent lived may still report after its end; the tick after
    // that report forgets it again.
    settle_status(app);
    update(app, Message::Tick{});
    EXPECT_FALSE(app.connected);

    // Start is possible again.
    update(app, Message::Start{});
    ASSERT_TRUE(app.agent_process);
    EXPECT_NE(app.agent_process->pid(), pid);
}

// The query of the agent before is still running when Stop (or Restart) comes: it stays the one
// query in flight, and its late answer is for no agent shown.
TEST(AppAgent, StatusAnswerOfAnEarlierAgentIsDroppedAndNoSecondQueryStarts) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "Restart" : "Stop");
        testsupport::TempDataDir dir;
        App app = app_with_agent(
            dir, {{"status", {{"delay_ms", 500}, {"stdout", {R"({"connected": true})"}}}}});
        update(app, Message::Start{});
        ASSERT_TRUE(tick_until(app, [](const App& a) { return a.status_pending; }));
        update(app, restart ? Message{Message::Restart{}} : Message{Message::Stop{}});
        EXPECT_TRUE(app.status_pending);
        EXPECT_FALSE(app.connected);

        bool connected_shown = false;
        ASSERT_TRUE(tick_until(
            app, [](const App& a) { return !a.status_pending; },
            [&](const App& a) { connected_shown |= a.connected.has_value(); }));
        EXPECT_FALSE(connected_shown);
        EXPECT_EQ(agent_runs(dir, "status").size(), 1u);
        if (restart) {
            // The new agent's own query answers for it.
            ASSERT_TRUE(tick_until(app, [](const App& a) { return a.connected == true; }));
            EXPECT_EQ(agent_runs(dir, "status").size(), 2u);
        }
        update(app, Message::Stop{});
        settle_status(app);
    }
}

// From Start until the agent is seen alive, and from Stop until it is seen gone, the window ticks
// fast; in between and after, slowly.
TEST(AppAgent, StartAndStopTickFastUntilTheCardFollows) {
    testsupport::TempDataDir dir;
    App app = app_with_agent(dir);
    EXPECT_EQ(skyloom::subscription(app), skyloom::TICK_SLOW);
    update(app, Message::Start{});
    EXPECT_EQ(skyloom::subscription(app), skyloom::TICK_FAST);
    update(app, Message::Tick{});
    EXPECT_TRUE(app.running);
    EXPECT_EQ(skyloom::subscription(app), skyloom::TICK_SLOW);
    update(app, Message::Stop{});
    EXPECT_EQ(skyloom::subscription(app), skyloom::TICK_FAST);
    update(app, Message::Tick{});
    EXPECT_FALSE(app.running);
    EXPECT_EQ(skyloom::subscription(app), skyloom::TICK_SLOW);
    settle_status(app);
}

TEST(AppAgent, StartWhileTheHeldAgentLivesLeavesItAlone) {
    testsupport::TempDataDir dir;
    App app = app_with_agent(dir);
    update(app, Message::Start{});
    const long pid = app.agent_process->pid();
    update(app, Message::Start{});  // before the tick that would show Stop
    EXPECT_EQ(app.agent_process->pid(), pid);
    ASSERT_TRUE(wait_for_run(dir, pid));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(agent_runs(dir, "start").size(), 1u);
    update(app, Message::Stop{});
    EXPECT_TRUE(process_gone(pid));
}

TEST(AppAgent, DroppingAppEndsTheAgentAndThePairingRun) {
    testsupport::TempDataDir dir;
    long agent_pid = 0;
    long pairing_pid = 0;
    {
        App app = app_with_agent(dir, {{"pair", {{"stdout", {PAIR_URL_LINE}}, {"hang", true}}}});
        update(app, Message::Start{});
        update(app, Message::Pair{});
        ASSERT_TRUE(app.agent_process && app.pairing_process);
        agent_pid = app.agent_process->pid();
        pairing_pid = app.pairing_process->pid();
        ASSERT_TRUE(wait_for_run(dir, agent_pid) && wait_for_run(dir, pairing_pid));
        EXPECT_FALSE(process_gone(agent_pid));
        EXPECT_FALSE(process_gone(pairing_pid));
    }
    EXPECT_TRUE(process_gone(agent_pid));
    EXPECT_TRUE(process_gone(pairing_pid));
}

TEST(AppAgent, NewPairingStartEndsTheEarlierRun) {
    testsupport::TempDataDir dir;
    App app = app_with_agent(dir, {{"pair", {{"stdout", {PAIR_URL_LINE}}, {"hang", true}}}});
    update(app, Message::Pair{});
    const long first = app.pairing_process->pid();
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase != Phase{Phase::Pairing{}}; }));
    update(app, Message::Pair{});
    EXPECT_TRUE(process_gone(first));
    ASSERT_TRUE(app.pairing_process);
    EXPECT_NE(app.pairing_process->pid(), first);
    EXPECT_EQ(app.phase, Phase{Phase::Pairing{}});
}

// The first run's "error" is already on its way when the second run starts; it must not end
// the second run.
TEST(AppAgent, ReportsOfAReplacedPairingRunAreDropped) {
    testsupport::TempDataDir dir;
    // The token it writes after the line shows that the line is out.
    App app =
        app_with_agent(dir, {{"pair",
                              {{"stdout", {R"({"event":"error","message":"from the first run"})"}},
                               {"token_between", "first-run"},
                               {"hang", true}}}});
    update(app, Message::Pair{});
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!orvo::has_token() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(orvo::has_token());
    testsupport::write_fake_script(dir.path(),
                                   {{"pair", {{"stdout", {PAIR_URL_LINE}}, {"hang", true}}}});
    update(app, Message::Pair{});
    ASSERT_TRUE(app.pairing_process);
    const long second = app.pairing_process->pid();

    bool showed_error = false;
    ASSERT_TRUE(tick_until(
        app, [](const App& a) { return a.phase != Phase{Phase::Pairing{}}; },
        [&](const App& a) { showed_error |= phase_is_error(a); }));
    EXPECT_FALSE(showed_error) << error_text(app);
    EXPECT_EQ(app.phase, Phase{Phase::Pairing{"http://127.0.0.1:9/pair?c=1"}});
    ASSERT_TRUE(app.pairing_process);
    EXPECT_EQ(app.pairing_process->pid(), second);
    EXPECT_FALSE(process_gone(second));
}

TEST(AppAgent, PairedRunThatDoesNotEndIsTerminatedAfterTheLimit) {
    testsupport::TempDataDir dir;
    App app =
        app_with_agent(dir, {{"pair", {{"stdout", {R"({"event":"paired"})"}}, {"hang", true}}}});
    const auto started = std::chrono::steady_clock::now();
    update(app, Message::Pair{});
    const long pid = app.pairing_process->pid();
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, skyloom::PAIRING_END_LIMIT);
    EXPECT_FALSE(app.pairing_process);
    EXPECT_TRUE(process_gone(pid));
}

TEST(AppAgent, NoChildHoldsAPipeOfAnother) {
    const std::set<int> inherited = inheritable_fds();
    testsupport::TempDataDir dir;
    App app = app_with_agent(dir, {{"pair", {{"stdout", {PAIR_URL_LINE}}, {"hang", true}}}});
    update(app, Message::Pair{});  // its pipes are open in this process from here on
    update(app, Message::Start{});
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.connected.has_value(); }));
    update(app, Message::Pair{});  // a second run while the first one's pipes are still read
    ASSERT_TRUE(wait_for_run(dir, app.pairing_process->pid()));
    settle_status(app);

    const auto runs = agent_runs(dir);
    EXPECT_GE(runs.size(), 4u);  // pair, start, status, pair
    for (const auto& run : runs) {
        for (int fd : run["fds"].get<std::vector<int>>()) {
            EXPECT_TRUE(fd <= 2 || inherited.contains(fd)) << run["role"] << " run holds fd " << fd;
        }
    }
}

}  // namespace
