// Update checks the user did not ask for: due on the main screen's own ticks, invisible, and
// shown only when they find something. Intervals are shortened; the vendor is a real server.

#include <gtest/gtest.h>

#include <mutex>

#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::BackgroundSchedule;
using skyloom::create_app;
using skyloom::ScheduleClock;
using skyloom::TaskEvent;
using skyloom::update;

// Runs the app against a loopback server and lets ticks through update() start and finish the
// checks. The tests with a server first let app_after_startup() use up the visible start-up check,
// then shorten the schedule so that the next check falls due within milliseconds. The vendor's
// answer and counters are shared between the test and the server's handler, so both reach them
// under one mutex. The last two tests need no server: one puts reports straight into the app's
// event queue, the other calls the schedule functions with chosen times.
const std::string VERSION = "1.0.0";

std::vector<std::string> english() {
    return {"en-US"};
}

// A vendor whose answer the test changes while the app runs; it counts the checks it answers.
class Vendor {
  public:
    explicit Vendor(std::string answer) : answer_(std::move(answer)) {
        // The handler keeps a pointer to this object, so a Vendor has to stay where it was built;
        // its mutex member already rules out copying and moving.
        server_.http.Get("/api/orvo/check-update",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard lock(mutex_);
                             // Counted before the answer is chosen, so a check answered with 503
                             // counts too; the failure test waits on that.
                             ++checks_;
                             last_version_ = req.get_param_value("version");
                             if (answer_.empty()) {
                                 res.status = 503;
                             } else {
                                 res.set_content(answer_, "application/json");
                             }
                         });
        server_.start();
    }
    std::string url() const { return server_.base_url(); }
    // An empty answer makes every check fail with status 503.
    void answer(std::string body) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(body);
    }
    int checks() {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    std::string last_version() {
        std::lock_guard lock(mutex_);
        return last_version_;
    }

  private:
    std::mutex mutex_;
    std::string answer_;
    int checks_ = 0;
    std::string last_version_;
    // Declared last and so destroyed first, while the mutex and strings its handler uses still
    // exist.
    testsupport::LoopbackServer server_;
};

const std::string NOTHING_NEW = check_answer("ok", std::nullopt, std::nullopt);

// The installed agent, the given answer at start-up, and the main screen (or the pairing offer
// without a token) once that check has been applied.
App app_after_startup(const testsupport::TempDataDir& dir, const Vendor& vendor, bool paired) {
    // The configuration and the agent must be in place before create_app(), because the start-up
    // check needs the server address.
    json config = {{"server_url", vendor.url()}};
    if (paired) config["token"] = "tok";
    write_config(dir, config);
    install_agent(dir, VERSION);
    App app = create_app(english);
    // EXPECT, as ASSERT cannot be used in a function that returns a value; callers assert the
    // phase they need.
    EXPECT_TRUE(tick_until(app, [](const App& a) { return !a.phase.is<Phase::Checking>(); }));
    return app;
}

void shorten_interval(App& app, std::chrono::milliseconds interval) {
    app.background_schedule.interval = interval;
    // Without a spread the check is due exactly one interval from now. Both fields must be set
    // before restart_interval(), which works out the due time from them.
    app.background_schedule.spread = {};
    skyloom::restart_interval(app.background_schedule, ScheduleClock::now());
}

TEST(BackgroundCheck, FindingARequiredUpdateShowsTheBannerWhileTheAgentKeepsRunning) {
    testsupport::TempDataDir dir;
    Vendor vendor(NOTHING_NEW);
    App app = app_after_startup(dir, vendor, true);
    ASSERT_TRUE(app.phase.is<Phase::Ready>()) << error_text(app);
    update(app, Message::Start{});
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.running; }));
    const long pid = app.agent_process->pid();

    vendor.answer(check_answer("force", "2.0.0", vendor.url() + "/p.tar.zst"));
    shorten_interval(app, 500ms);
    // Watched during the ticks, because a short visit to another screen could be over by the time
    // the answer is applied.
    bool left_main_screen = false;
    ASSERT_TRUE(tick_until(
        app, [](const App& a) { return a.update_action == "force"; },
        [&](const App& a) { left_main_screen |= !a.phase.is<Phase::Ready>(); }));
    EXPECT_FALSE(left_main_screen);
    EXPECT_EQ(app.latest_version, "2.0.0");
    EXPECT_EQ(app.download_url, vendor.url() + "/p.tar.zst");
    EXPECT_EQ(vendor.last_version(), VERSION);
    EXPECT_TRUE(app.running);
    EXPECT_EQ(app.agent_process->pid(), pid);
    settle_status(app);
}

TEST(BackgroundCheck, FailuresChangeNothingAndTheNextIntervalTriesAgain) {
    testsupport::TempDataDir dir;
    // The start-up check finds an update, so there is a result that a failed check could wrongly
    // erase.
    Vendor vendor(check_answer("update", "2.0.0", "http://127.0.0.1:9/p.tar.zst"));
    App app = app_after_startup(dir, vendor, true);
    ASSERT_TRUE(app.phase.is<Phase::Ready>()) << error_text(app);

    vendor.answer("");
    shorten_interval(app, 300ms);
    const int before = vendor.checks();
    bool changed = false;
    // Three more requests, not one: a failure must also leave the following interval running.
    ASSERT_TRUE(tick_until(
        app, [&](const App&) { return vendor.checks() >= before + 3; },
        [&](const App& a) {
            changed |= !a.phase.is<Phase::Ready>() || a.update_action != "update" ||
                       a.latest_version != "2.0.0";
        }));
    tick_for(app, 100ms);  // the last failure's report, if it was still on its way
    EXPECT_FALSE(changed);
    EXPECT_TRUE(app.phase.is<Phase::Ready>());

    vendor.answer(NOTHING_NEW);
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.update_action == "ok"; }));
    EXPECT_TRUE(app.phase.is<Phase::Ready>());
}

TEST(BackgroundCheck, OnlyTheMainScreenChecksAndAVisibleCheckRestartsTheInterval) {
    testsupport::TempDataDir dir;
    Vendor vendor(NOTHING_NEW);
    App app = app_after_startup(dir, vendor, false);
    ASSERT_TRUE(app.phase.is<Phase::ReadyToPair>()) << error_text(app);
    shorten_interval(app, 100ms);
    tick_for(app, 1000ms);
    // Ten intervals have passed, yet the only request is the one from start-up.
    EXPECT_EQ(vendor.checks(), 1);

    // Due long ago, on the main screen: the visible check starts a whole new hour instead.
    write_config(dir, {{"server_url", vendor.url()}, {"token", "tok"}});
    app.background_schedule.interval = 1h;
    // Two hours back plus the one-hour interval makes the check an hour overdue. Had the visible
    // check not restarted the interval, the ticks on the main screen would send a third request.
    skyloom::restart_interval(app.background_schedule, ScheduleClock::now() - 2h);
    update(app, Message::CheckUpdates{});
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }));
    tick_for(app, 500ms);
    EXPECT_EQ(vendor.checks(), 2);
}

TEST(BackgroundCheck, AnswerIsTakenOnlyOnTheMainScreen) {
    const TaskEvent::UpdateInfo offer{.action = "update", .version = "2.0.0", .url = "u"};
    struct Case {
        Phase phase;
        // Empty stands for a check that failed.
        std::optional<TaskEvent::UpdateInfo> answer;
        bool taken;
    };
    const Case cases[] = {
        {Phase::Ready{}, offer, true},        {Phase::Ready{}, std::nullopt, false},
        {Phase::Downloading{}, offer, false}, {Phase::Checking{}, offer, false},
        {Phase::Error{"x"}, offer, false},
    };
    for (const Case& c : cases) {
        testsupport::TempDataDir dir;
        // Built without create_app(), so the report sent below is the one under test and the phase
        // can be set freely.
        App app;
        app.phase = c.phase;
        // Differs from the offer's action, so a dropped answer and a taken one can be told apart.
        app.update_action = "force";
        app.event_sender.send(TaskEvent::BackgroundCheck{c.answer});
        update(app, Message::Tick{});
        EXPECT_EQ(app.phase, c.phase);
        EXPECT_EQ(app.update_action, c.taken ? "update" : "force");
        EXPECT_EQ(app.latest_version.has_value(), c.taken);
    }
}

TEST(BackgroundSchedule, DueAfterTheIntervalWithinTheSpreadOrWhenTheClockWentBack) {
    const auto t0 = ScheduleClock::now();
    BackgroundSchedule schedule;
    std::set<ScheduleClock::time_point> due_times;
    for (int i = 0; i < 20; ++i) {
        skyloom::restart_interval(schedule, t0);
        EXPECT_GE(schedule.due, t0 + 6h - 5min);
        EXPECT_LE(schedule.due, t0 + 6h + 5min);
        due_times.insert(schedule.due);
    }
    // Twenty equal due times would mean that the spread is not applied.
    EXPECT_GT(due_times.size(), 1u);

    schedule.spread = {};
    skyloom::restart_interval(schedule, t0);
    struct Case {
        ScheduleClock::time_point now;
        bool due;
    };
    // The due moment itself counts. A time before t0 means the clock was set back: at t0 - 1000h,
    // comparing with the due time alone would put off the check for 1006 hours.
    const Case cases[] = {{t0, false},      {t0 + 6h - 1s, false}, {t0 + 6h, true},
                          {t0 + 30h, true}, {t0 - 1s, true},       {t0 - 1000h, true}};
    for (const Case& c : cases) EXPECT_EQ(skyloom::background_check_due(schedule, c.now), c.due);
}

}  // namespace
