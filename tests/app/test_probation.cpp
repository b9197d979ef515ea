// A new version on probation: if it cannot run, the version it replaced is made current again
// and runs, and the new one is held back from the checks the user did not ask for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "desktop/app/drain_events.hpp"
#include "desktop/app/held_back.hpp"
#include "launcher/data/marker.hpp"
#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::AgentClock;
using skyloom::TaskEvent;

const std::string OLD = "1.0.0";
const std::string NEW = "2.0.0";

std::vector<std::string> english() {
    return {"en-US"};
}

// OLD was current when the installation of NEW ended; NEW's start follows `new_start`, OLD's
// runs until it is stopped.
struct Upgraded {
    testsupport::TempDataDir dir;
    std::shared_ptr<AgentClock::time_point> at =
        std::make_shared<AgentClock::time_point>(AgentClock::now());
    App app;

    explicit Upgraded(const json& new_start) : app(make(dir, new_start)) {
        app.supervision.now = [at = at] { return *at; };
        testsupport::install_fake_agent(dir.path(), NEW);
        mark_current(dir, NEW);
        TaskEvent installed = TaskEvent::Installed{NEW};
        installed.ends_install = true;
        skyloom::apply_event(app, std::move(installed));
    }
    static App make(const testsupport::TempDataDir& dir, const json& new_start) {
        install_agent(dir, OLD);
        testsupport::write_fake_script(dir.path(), {{"start@" + NEW, new_start}});
        return skyloom::create_app(english);
    }
    ~Upgraded() {
        skyloom::update(app, Message::Stop{});
        tick_until(app, [](const App& a) { return !a.status_pending; });
    }

    bool wait_for_end() {
        return tick_until(app, [](const App& a) { return !a.agent_process && a.supervision.end; });
    }
    // The restart that the pause holds back, now.
    void restart_now() {
        ASSERT_TRUE(app.supervision.restart_at);
        *at = *app.supervision.restart_at;
        skyloom::update(app, Message::Tick{});
    }
    void expect_rolled_back() {
        EXPECT_EQ(orvo::read_current_version(), OLD);
        EXPECT_EQ(app.installed_version, OLD);
        ASSERT_TRUE(app.agent_process);
        EXPECT_EQ(app.running_version, OLD);
        EXPECT_EQ(app.supervision.rolled_back, (skyloom::RolledBack{NEW, OLD}));
        EXPECT_FALSE(app.supervision.probation);
        EXPECT_EQ(skyloom::read_held_back(), NEW);
        struct stat info {};
        ASSERT_EQ(::stat(skyloom::held_back_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
};

TEST(Probation, ThreeQuickEndsOfTheNewVersionBringTheOldOneBack) {
    Upgraded u(json{{"stderr", {"new version broken"}}, {"exit_code", 1}});
    ASSERT_TRUE(u.app.supervision.probation);
    skyloom::update(u.app, Message::Start{});
    EXPECT_EQ(u.app.running_version, NEW);
    ASSERT_TRUE(u.wait_for_end());
    u.restart_now();
    ASSERT_TRUE(u.wait_for_end());
    u.restart_now();
    EXPECT_EQ(u.app.running_version, NEW);
    ASSERT_TRUE(
        tick_until(u.app, [](const App& a) { return a.supervision.rolled_back.has_value(); }));
    u.expect_rolled_back();
    ASSERT_TRUE(wait_for_run(u.dir, u.app.agent_process->pid()));
    EXPECT_EQ(agent_runs(u.dir, "start").size(), 4u);  // three of the new version, then the old
    ASSERT_TRUE(tick_until(u.app, [](const App& a) { return a.running; }));

    // Not offered again unasked; a check the user asks for may; a newer version ends the hold.
    u.app.phase = Phase::Ready{};
    const skyloom::TaskEventAlternatives::UpdateInfo offer{"update", NEW, "http://127.0.0.1:9/p"};
    skyloom::apply_event(u.app, TaskEvent::BackgroundCheck{offer});
    EXPECT_FALSE(u.app.latest_version);
    skyloom::apply_event(u.app, TaskEvent::UpdateInfo{offer});
    EXPECT_EQ(u.app.latest_version, NEW);
    EXPECT_EQ(u.app.update_action, "update");
    testsupport::install_fake_agent(u.dir.path(), "3.0.0");
    skyloom::apply_event(u.app, TaskEvent::Installed{"3.0.0"});
    EXPECT_FALSE(skyloom::read_held_back());
}

TEST(Probation, ANewVersionThatCannotLaunchGivesWayAtOnce) {
    Upgraded u(json::object());
    std::filesystem::permissions(orvo::agent_path(NEW), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
    skyloom::update(u.app, Message::Start{});
    u.expect_rolled_back();
    EXPECT_FALSE(phase_is_error(u.app)) << error_text(u.app);
}

// A minute of running ends the probation: later ends are restarts of the new version.
TEST(Probation, AMinuteOfRunningProvesTheNewVersion) {
    Upgraded u(json{{"delay_ms", 300}, {"exit_code", 1}});
    skyloom::update(u.app, Message::Start{});
    ASSERT_TRUE(tick_until(u.app, [](const App& a) { return a.running; }));
    *u.at += skyloom::PROBATION_RUN;
    skyloom::update(u.app, Message::Tick{});
    EXPECT_FALSE(u.app.supervision.probation);
    for (int end = 0; end < 3; ++end) {
        ASSERT_TRUE(u.wait_for_end());
        u.restart_now();
    }
    EXPECT_FALSE(u.app.supervision.rolled_back);
    EXPECT_EQ(orvo::read_current_version(), NEW);
    EXPECT_EQ(u.app.running_version, NEW);
}

// The first installation has nothing to fall back on: its ends are restarts.
TEST(Probation, WithoutAnEarlierVersionNothingIsRolledBack) {
    testsupport::TempDataDir dir;
    testsupport::write_fake_script(dir.path(), {{"start", {{"exit_code", 1}}}});
    App app = skyloom::create_app(english);
    testsupport::install_fake_agent(dir.path(), NEW);
    mark_current(dir, NEW);
    skyloom::apply_event(app, TaskEvent::Installed{NEW});
    EXPECT_FALSE(app.supervision.probation);
    skyloom::update(app, Message::Start{});
    ASSERT_TRUE(
        tick_until(app, [](const App& a) { return !a.agent_process && a.supervision.end; }));
    EXPECT_TRUE(app.supervision.restart_at);
    EXPECT_FALSE(app.supervision.rolled_back);
    skyloom::update(app, Message::Stop{});
    settle_status(app);
}

// The file is ours to read as hostile: only a plain file with one name holding a version name
// counts.
TEST(HeldBack, OnlyAPlainSmallFileWithAVersionNameCounts) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
        std::optional<std::string> held;
    };
    auto write = [](const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    const Case cases[] = {
        {"written by us", [](auto&, auto&) { skyloom::hold_back("2.0.0"); }, "2.0.0"},
        {"missing", [](auto&, auto&) {}, std::nullopt},
        {"garbage", [&](auto& path, auto&) { write(path, "\x01\xff../x"); }, std::nullopt},
        {"a path", [&](auto& path, auto&) { write(path, "../../etc"); }, std::nullopt},
        {"too big", [&](auto& path, auto&) { write(path, std::string(4096, '1')); }, std::nullopt},
        {"symbolic link",
         [&](auto& path, auto& other) {
             write(other, "2.0.0");
             std::filesystem::create_symlink(other, path);
         },
         std::nullopt},
        {"hard link",
         [&](auto& path, auto& other) {
             write(other, "2.0.0");
             std::filesystem::create_hard_link(other, path);
         },
         std::nullopt},
        {"fifo", [](auto& path, auto&) { ::mkfifo(path.c_str(), 0600); }, std::nullopt},
        {"folder", [](auto& path, auto&) { std::filesystem::create_directory(path); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDataDir dir;
        c.make(skyloom::held_back_path(), dir.path() / "other");
        EXPECT_EQ(skyloom::read_held_back(), c.held);
        // Holding back replaces whatever is there, never writing through a link.
        if (std::string(c.name) == "symbolic link" || std::string(c.name) == "hard link") {
            skyloom::hold_back("3.0.0");
            EXPECT_EQ(read_all(dir.path() / "other"), "2.0.0");
            EXPECT_EQ(skyloom::read_held_back(), "3.0.0");
        }
    }
}

// The way back writes the marker as every marker is written: a program killed at any moment of
// switching between the two leaves one of them current, never neither.
TEST(Probation, AProgramKilledWhileSwitchingLeavesOneOfTheTwoCurrent) {
    testsupport::TempDataDir dir;
    install_agent(dir, OLD);
    testsupport::install_fake_agent(dir.path(), NEW);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) (void)orvo::write_current_version(i % 2 ? OLD : NEW);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const auto current = orvo::read_current_version();
        ASSERT_TRUE(current == OLD || current == NEW) << current.value_or("(none)");
    }
}

}  // namespace
