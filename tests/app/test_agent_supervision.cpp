// The agent kept alive: an end that is no Stop is kept with its reason and followed by a restart
// after a growing pause, until too many ends come too fast; Stop ends all of it. Time is moved
// on by hand, so the pauses cost no waiting.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "desktop/app/agent_control.hpp"
#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::AgentClock;
using skyloom::ExitStatus;

const std::string VERSION = "1.0.0";

std::vector<std::string> english() {
    return {"en-US"};
}

// The App's clock, moved on by the test.
struct FakeClock {
    std::shared_ptr<AgentClock::time_point> at =
        std::make_shared<AgentClock::time_point>(AgentClock::now());
    void install(App& app) const {
        app.supervision.now = [at = at] { return *at; };
    }
    void advance(AgentClock::duration by) const { *at += by; }
};

struct Supervised {
    testsupport::TempDataDir dir;
    FakeClock clock;
    App app;

    explicit Supervised(const json& script) : app(make(dir, script)) { clock.install(app); }

    static App make(const testsupport::TempDataDir& dir, const json& script) {
        install_agent(dir, VERSION);
        testsupport::write_fake_script(dir.path(), script);
        return skyloom::create_app(english);
    }

    // Ticks until the agent has ended by itself (and the end is kept).
    bool wait_for_end() {
        return tick_until(app, [](const App& a) { return !a.agent_process && a.supervision.end; });
    }

    ~Supervised() {
        skyloom::update(app, Message::Stop{});
        tick_until(app, [](const App& a) { return !a.status_pending; });
    }
};

TEST(AppSupervision, AnEndThatIsNoStopIsKeptWithItsReasonAndLastErrorLine) {
    struct Case {
        const char* name;
        json start;
        ExitStatus status;
        std::string line;
    };
    const Case cases[] = {
        {"exit status",
         {{"stderr", {"starting", "fatal: no token  ", "  "}}, {"exit_code", 3}},
         {ExitStatus::Kind::Code, 3},
         "fatal: no token"},
        {"after a while", {{"delay_ms", 300}, {"exit_code", 0}}, {ExitStatus::Kind::Code, 0}, ""},
        {"signal",
         {{"stderr", {"bye"}}, {"signal", SIGKILL}},
         {ExitStatus::Kind::Signal, 9},
         "bye"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Supervised s(json{{"start", c.start}});
        skyloom::update(s.app, Message::Start{});
        ASSERT_TRUE(s.wait_for_end());
        EXPECT_EQ(s.app.supervision.end->status, c.status);
        EXPECT_EQ(s.app.supervision.end->last_error_line, c.line);
        EXPECT_FALSE(s.app.running);
        EXPECT_TRUE(s.app.supervision.restart_at);
        // Shown while it waits; Stop takes it away.
        skyloom::update(s.app, Message::Stop{});
        EXPECT_FALSE(s.app.supervision.end);
    }
}

// 1, 2, 4, 8 s, then the fifth end within ten minutes gives up and shows the reason with Start.
TEST(AppSupervision, RestartsAfterAGrowingPauseAndGivesUpAfterFiveQuickEnds) {
    Supervised s(json{{"start", {{"stderr", {"cannot bind"}}, {"exit_code", 2}}}});
    skyloom::update(s.app, Message::Start{});
    std::vector<AgentClock::duration> pauses;
    std::set<long> pids;
    for (int end = 1; end <= 5; ++end) {
        ASSERT_TRUE(s.wait_for_end()) << end;
        for (const auto& run : agent_runs(s.dir, "start")) pids.insert(run["pid"].get<long>());
        if (!s.app.supervision.restart_at) break;
        const auto pause = *s.app.supervision.restart_at - *s.clock.at;
        pauses.push_back(pause);
        EXPECT_EQ(skyloom::subscription(s.app), skyloom::TICK_FAST);
        // Not a moment early.
        s.clock.advance(pause - 1ms);
        skyloom::update(s.app, Message::Tick{});
        EXPECT_FALSE(s.app.agent_process);
        s.clock.advance(1ms);
        skyloom::update(s.app, Message::Tick{});
        ASSERT_TRUE(s.app.agent_process) << end;
    }
    EXPECT_EQ(pauses, (std::vector<AgentClock::duration>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(pids.size(), 5u);
    EXPECT_TRUE(s.app.supervision.gave_up);
    EXPECT_FALSE(s.app.supervision.restart_at);
    EXPECT_EQ(s.app.supervision.end->last_error_line, "cannot bind");
    EXPECT_EQ(skyloom::subscription(s.app), skyloom::TICK_SLOW);
    s.clock.advance(10min);
    tick_for(s.app, 100ms);
    EXPECT_EQ(agent_runs(s.dir, "start").size(), 5u);
    // Start tries again from the first pause.
    skyloom::update(s.app, Message::Start{});
    EXPECT_FALSE(s.app.supervision.gave_up);
    ASSERT_TRUE(s.wait_for_end());
    EXPECT_EQ(*s.app.supervision.restart_at - *s.clock.at, 1s);
}

// Ends far enough apart never give up; the pause stops growing at a minute, and a run of ten
// minutes starts it again from one second.
TEST(AppSupervision, PauseIsCappedAndALongRunResetsIt) {
    Supervised s(json{{"start", {{"delay_ms", 100}, {"exit_code", 1}}}});
    skyloom::update(s.app, Message::Start{});
    std::vector<AgentClock::duration> pauses;
    for (int end = 0; end < 8; ++end) {
        ASSERT_TRUE(s.wait_for_end());
        ASSERT_TRUE(s.app.supervision.restart_at) << end;
        const auto pause = *s.app.supervision.restart_at - *s.clock.at;
        pauses.push_back(pause);
        s.clock.advance(pause + 3min);  // at most four ends in any ten minutes
        skyloom::update(s.app, Message::Tick{});
        ASSERT_TRUE(s.app.agent_process);
    }
    EXPECT_EQ(pauses, (std::vector<AgentClock::duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    // This run lasts ten minutes by the App's clock.
    s.clock.advance(10min);
    ASSERT_TRUE(s.wait_for_end());
    EXPECT_EQ(*s.app.supervision.restart_at - *s.clock.at, 1s);
}

TEST(AppSupervision, StopDuringAWaitingRestartCancelsIt) {
    Supervised s(json{{"start", {{"exit_code", 1}}}});
    skyloom::update(s.app, Message::Start{});
    ASSERT_TRUE(s.wait_for_end());
    ASSERT_TRUE(s.app.supervision.restart_at);
    skyloom::update(s.app, Message::Stop{});
    EXPECT_FALSE(s.app.supervision.restart_at);
    EXPECT_EQ(skyloom::subscription(s.app), skyloom::TICK_SLOW);
    s.clock.advance(5min);
    tick_for(s.app, 100ms);
    EXPECT_FALSE(s.app.agent_process);
    EXPECT_EQ(agent_runs(s.dir, "start").size(), 1u);
}

// The restart counts as an end when the program cannot be started: removed since, it is tried
// again after the next pause, and the reason names the missing file.
TEST(AppSupervision, ARestartThatCannotLaunchWaitsForTheNextPause) {
    Supervised s(json{{"start", {{"exit_code", 1}}}});
    skyloom::update(s.app, Message::Start{});
    ASSERT_TRUE(s.wait_for_end());
    std::filesystem::remove(orvo::agent_path(VERSION));
    s.clock.advance(1s);
    skyloom::update(s.app, Message::Tick{});
    EXPECT_FALSE(s.app.agent_process);
    ASSERT_TRUE(s.app.supervision.end);
    EXPECT_NE(s.app.supervision.end->launch_error.find("Binary not found"), std::string::npos);
    ASSERT_TRUE(s.app.supervision.restart_at);
    EXPECT_EQ(*s.app.supervision.restart_at - *s.clock.at, 2s);
    EXPECT_TRUE(s.app.phase.is<Phase::Setup>());
}

// Both streams go to the log, a line each with a UTC time stamp, in an owner-only file.
TEST(AppSupervision, TheAgentsOutputGoesToItsLog) {
    Supervised s(
        json{{"start", {{"stdout", {"hello out"}}, {"stderr", {"hello err"}}, {"hang", true}}}});
    skyloom::update(s.app, Message::Start{});
    const auto log = s.dir.path() / "logs" / "orvo-cli.log";
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline &&
           (text.find("hello out") == std::string::npos ||
            text.find("hello err") == std::string::npos)) {
        std::this_thread::sleep_for(10ms);
        text = read_all(log);
    }
    EXPECT_NE(text.find("Z stdout: hello out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Z stderr: hello err\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 2), "20");
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(log.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
}

}  // namespace

namespace {

// A run that never shows an address fails after a minute; one that does may wait a quarter of an
// hour for the user, then fails as timed out. Either way the run is ended.
TEST(AppPairingTimeOuts, NoAddressInAMinuteOrNoConfirmationInFifteen) {
    for (const bool shows_address : {false, true}) {
        SCOPED_TRACE(shows_address ? "address shown" : "no address");
        json pair = {{"hang", true}};
        if (shows_address)
            pair["stdout"] = {R"({"event":"pair_url","url":"http://127.0.0.1:9/pair?c=1"})"};
        Supervised s(json{{"pair", pair}});
        skyloom::update(s.app, Message::Pair{});
        ASSERT_TRUE(s.app.pairing_process);
        const long pid = s.app.pairing_process->pid();
        if (shows_address) {
            ASSERT_TRUE(tick_until(s.app, [](const App& a) {
                const auto* p = a.phase.get_if<Phase::Pairing>();
                return p && p->url;
            }));
            s.clock.advance(14min + 59s);
        } else {
            s.clock.advance(59s);
        }
        tick_for(s.app, 50ms);
        ASSERT_TRUE(s.app.phase.is<Phase::Pairing>());
        s.clock.advance(1s);
        skyloom::update(s.app, Message::Tick{});
        EXPECT_EQ(error_text(s.app),
                  shows_address
                      ? "Pairing failed: timed out after 15 minutes waiting for the confirmation"
                      : "Pairing failed: orvo-cli gave no pairing address within 60 seconds");
        EXPECT_FALSE(s.app.pairing_process);
        EXPECT_TRUE(process_gone(pid));
    }
}

// Stop ends what the agent started, too: it shares the agent's process group.
TEST(AppSupervision, StopEndsWhatTheAgentStarted) {
    Supervised s(json{{"start", {{"grandchild", true}, {"hang", true}}}});
    skyloom::update(s.app, Message::Start{});
    long grandchild = 0;
    ASSERT_TRUE(tick_until(s.app, [&](const App&) {
        for (const auto& run : agent_runs(s.dir, "grandchild")) grandchild = run["pid"].get<long>();
        return grandchild != 0;
    }));
    skyloom::update(s.app, Message::Stop{});
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    auto ended = [&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended());
}

}  // namespace
