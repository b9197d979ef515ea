// create_app, the tick period, and update checks that overlap.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "desktop/texts/texts.hpp"
#include "tests/app/app_harness.hpp"
#include "tests/support/other_user.hpp"

namespace {

using namespace apptest;
using skyloom::create_app;
using skyloom::Lang;
using skyloom::subscription;
using skyloom::TICK_FAST;
using skyloom::TICK_SLOW;
using skyloom::update;
namespace fs = std::filesystem;

TEST(AppStartup, LanguageFollowsTheFirstPreferredEntryOnly) {
    testsupport::TempDataDir dir;
    struct Case {
        std::vector<std::string> preferred;
        Lang expected;
    };
    // Upper case and any region or script after "zh" still give Chinese. An empty list, an empty
    // entry and one shorter than "zh" give English.
    const std::vector<Case> cases = {
        {{"ZH-HK"}, Lang::Zh},
        {{"zh-Hant-TW", "en-US"}, Lang::Zh},
        {{"en-US", "zh-CN"}, Lang::En},
        {{}, Lang::En},
        {{""}, Lang::En},
        {{"z"}, Lang::En},
    };
    for (const auto& c : cases) {
        App app = create_app([&] { return c.preferred; });
        EXPECT_EQ(app.lang, c.expected) << (c.preferred.empty() ? "<none>" : c.preferred[0]);
    }
    // A language callback that throws must not stop the start; English is used instead.
    App unreadable = create_app(
        []() -> std::vector<std::string> { throw std::runtime_error("no language list"); });
    EXPECT_EQ(unreadable.lang, Lang::En);
    EXPECT_EQ(create_app({}).lang, Lang::En);
}

TEST(AppStartup, WithoutAServerAddressSetupWaitsAndNothingRuns) {
    testsupport::TempDataDir dir;
    App app = create_app({});
    EXPECT_EQ(app.phase, Phase{Phase::Setup{}});
    EXPECT_EQ(app.server_url, orvo::DEFAULT_SERVER_URL);
    EXPECT_FALSE(app.installed_version);
    EXPECT_EQ(subscription(app), TICK_SLOW);
    // Gives a check started by mistake time to show itself before the phase and the version are
    // looked at again.
    tick_for(app, 300ms);
    EXPECT_EQ(app.phase, Phase{Phase::Setup{}});
    EXPECT_FALSE(app.latest_version);
}

TEST(AppStartup, WithAServerAddressTheCheckIsAlreadyRunning) {
    testsupport::TempDataDir dir;
    testsupport::LoopbackServer vendor;
    // Atomic because the handler counts on a server thread while the test reads.
    std::atomic<int> checks = 0;
    answer_checks(vendor.http, [&checks] {
        ++checks;
        return check_answer("ok", "1.4.2", std::nullopt);
    });
    vendor.start();
    write_config(dir, {{"server_url", vendor.base_url()}, {"token", "t"}});
    // The blanks and the line ending around the version must be trimmed when the marker is read.
    mark_current(dir, " 1.4.2\r\n");

    App app = create_app({});
    // No tick has run yet, so create_app itself started the check.
    EXPECT_EQ(app.phase, Phase{Phase::Checking{}});
    EXPECT_EQ(app.installed_version, "1.4.2");
    EXPECT_EQ(subscription(app), TICK_FAST);
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }))
        << error_text(app);
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(app.update_action, "ok");
    EXPECT_EQ(subscription(app), TICK_SLOW);
    // A version offered without a package address cannot be downloaded.
    update(app, Message::Download{});
    EXPECT_TRUE(app.phase.is<Phase::Ready>());
}

// A data folder another user owns, or one of the user's own that others may write: the first
// is refused before anything reads a check answer into it or runs from it, on the error screen
// and at each later step; the second is made so and used.
TEST(AppStartup, ADataFolderOthersMayChangeIsMadeTheUsersOrRefused) {
    testsupport::TempDataDir dir;
    testsupport::LoopbackServer vendor;
    std::atomic<int> checks = 0;
    answer_checks(vendor.http, [&checks] {
        ++checks;
        return check_answer("ok", "1.0.0", "u");
    });
    vendor.start();
    write_config(dir, {{"server_url", vendor.base_url()}, {"token", "tok"}});
    install_agent(dir, "1.0.0");

    // Mode 0777; create_app is expected to take write access from group and others, which leaves
    // 0755.
    fs::permissions(dir.path(), fs::perms::all);
    {
        // The block ends this app before the folder changes owner.
        App app = create_app({});
        EXPECT_EQ(fs::status(dir.path()).permissions(),
                  fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
        EXPECT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }))
            << error_text(app);
        EXPECT_EQ(checks, 1);
    }

    if (!testsupport::is_root()) GTEST_SKIP() << "another user's folder needs root to make";
    ASSERT_EQ(::chown(dir.path().c_str(), testsupport::OTHER_UID, testsupport::OTHER_GID), 0);
    // Kept to prove at the end of each round that the refused app left the config as it was.
    const std::string config = read_all(dir.path() / "orvo.json");
    for (const auto lang : {Lang::En, Lang::Zh}) {
        SCOPED_TRACE(lang == Lang::En ? "en" : "zh");
        App app = create_app(
            [lang] { return std::vector<std::string>{lang == Lang::En ? "en-US" : "zh-CN"}; });
        // The expected text holds the canonical path, with symbolic links resolved.
        const std::string refused =
            skyloom::fill(skyloom::fill(skyloom::texts(lang).err_data_folder, "{path}",
                                        fs::canonical(dir.path()).string()),
                          "{e}", "it belongs to another user");
        EXPECT_EQ(error_text(app), refused);
        for (skyloom::Message step :
             {skyloom::Message{Message::CheckUpdates{}}, skyloom::Message{Message::Start{}},
              skyloom::Message{Message::Pair{}}, skyloom::Message{Message::ConfirmServer{}}}) {
            // Putting the phase back to Ready clears the earlier error, so the text checked below
            // must come from this very step.
            app.phase = Phase::Ready{};
            update(app, step);
            EXPECT_EQ(error_text(app), refused);
        }
        tick_for(app, 300ms);
        EXPECT_FALSE(app.agent_process);
        EXPECT_FALSE(app.pairing_process);
        // Still the one check from the first half: neither the refused starts nor the steps
        // reached the vendor.
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(read_all(dir.path() / "orvo.json"), config);
    }
}

TEST(AppStartup, TickPeriodIsFastOnlyWhileWatchingATask) {
    testsupport::TempDataDir dir;
    App app = create_app({});
    // The phases with work to watch tick fast, Pairing both with and without its address; those
    // that wait for the user tick slowly.
    const std::vector<std::pair<Phase, std::chrono::milliseconds>> periods = {
        {Phase::Setup{}, TICK_SLOW},       {Phase::Checking{}, TICK_FAST},
        {Phase::Downloading{}, TICK_FAST}, {Phase::ReadyToPair{}, TICK_SLOW},
        {Phase::Pairing{}, TICK_FAST},     {Phase::Pairing{"http://x"}, TICK_FAST},
        {Phase::Ready{}, TICK_SLOW},       {Phase::Error{"e"}, TICK_SLOW},
    };
    for (const auto& [phase, period] : periods) {
        // The phase is set by hand with no task behind it, so the period has to follow from the
        // phase.
        app.phase = phase;
        EXPECT_EQ(subscription(app), period) << phase.value.index();
    }
}

// The check started last decides, whichever answers last: the first one's late answer is
// dropped.
TEST(AppStartup, TwoQuickChecksTheLaterStartedDecides) {
    testsupport::TempDataDir dir;
    // The first check goes to a vendor that answers late, the second to one that answers at
    // once. One worker per server: the library's own pool is not clean under ThreadSanitizer
    // when two requests overlap in one server.
    testsupport::LoopbackServer slow;
    testsupport::LoopbackServer fast;
    // Set as soon as the request arrives, while slow_answered is set after the sleep, just before
    // the answer is returned.
    std::atomic<bool> slow_asked = false;
    std::atomic<bool> slow_answered = false;
    // The server takes ownership of the queue it gets here and deletes it.
    slow.http.new_task_queue = [] { return new httplib::ThreadPool(1); };
    fast.http.new_task_queue = [] { return new httplib::ThreadPool(1); };
    answer_checks(slow.http, [&] {
        slow_asked = true;
        std::this_thread::sleep_for(600ms);
        slow_answered = true;
        return check_answer("force", "1st", "http://127.0.0.1:9/a.tar.zst");
    });
    answer_checks(fast.http, [] { return check_answer("update", "2nd", "http://127.0.0.1:9/b"); });
    slow.start();
    fast.start();
    write_config(dir, {{"server_url", slow.base_url()}});

    App app = create_app({});
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // The first check must have reached the slow server before the address changes; otherwise the
    // two checks might not overlap. The deadline keeps a request that never comes from hanging the
    // test.
    while (!slow_asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(slow_asked);
    // Only the file changes, so the second check has to read the address from it again.
    write_config(dir, {{"server_url", fast.base_url()}});
    update(app, Message::CheckUpdates{});

    std::vector<std::string> seen;
    const auto record = [&](const App& a) {
        // Notes changes only: "2nd", "2nd", "1st" would be kept as "2nd", "1st". A late answer
        // that replaced the version even briefly would therefore show up.
        if (a.latest_version && (seen.empty() || seen.back() != *a.latest_version))
            seen.push_back(*a.latest_version);
    };
    // The flag is set before the answer leaves the server, so its being true does not mean that
    // the app has received it; hence the further wait below.
    ASSERT_TRUE(tick_until(
        app, [&](const App&) { return slow_answered.load(); }, record));
    // Time for the late answer to arrive and be dropped.
    tick_until(
        app, [](const App&) { return false; }, record, 500ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"2nd"}));
    // The action must come from the same answer as the version, not "force" from the dropped one.
    EXPECT_EQ(app.update_action, "update");
    // Even "force" downloads nothing until the user asks.
    EXPECT_TRUE(app.phase.is<Phase::Ready>());
}

}  // namespace
