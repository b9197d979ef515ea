// Update answers apply only to the state they were asked in, and one installation runs at a
// time. The vendor holds each check until the test lets it answer, so answers can arrive in
// any order.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::create_app;
using skyloom::ScheduleClock;
using namespace std::chrono_literals;
using skyloom::update;

const std::string INSTALLED = "1.0.0";

std::vector<std::string> english() {
    return {"en-US"};
}

// Check n (from 0, in order of arrival) waits until released with its answer; an empty answer
// fails with 503. Packages are served beside it.
class GatedVendor {
  public:
    GatedVendor() {
        server_.http.Get("/api/orvo/check-update",
                         [this](const httplib::Request&, httplib::Response& res) {
                             std::unique_lock lock(mutex_);
                             const int n = arrived_++;
                             changed_.notify_all();
                             changed_.wait_for(lock, 20s, [&] { return answers_.contains(n); });
                             const std::string answer = answers_[n];
                             if (answer.empty())
                                 res.status = 503;
                             else
                                 res.set_content(answer, "application/json");
                         });
        server_.http.Get("/p.tar.zst", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ++package_requests_;
            }
            package_(req, res);
        });
    }
    void serve(std::string package, std::chrono::milliseconds pause) {
        const std::string digest = testsupport::sha256_hex(package);
        server_.http.Get("/p.tar.zst.sha256",
                         [digest](const httplib::Request&, httplib::Response& res) {
                             res.set_content(digest + "\n", "text/plain");
                         });
        package_ = [package, pause](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                package.size(), "application/octet-stream",
                [package, pause](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(pause);
                    return sink.write(package.data() + offset,
                                      std::min<std::size_t>(length, 65536));
                });
        };
        server_.start();
    }
    std::string url() const { return server_.base_url(); }
    std::string package_url() const { return url() + "/p.tar.zst"; }
    void release(int n, std::string answer) {
        std::lock_guard lock(mutex_);
        answers_[n] = std::move(answer);
        changed_.notify_all();
    }
    bool wait_arrived(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return arrived_ >= count; });
    }
    int package_requests() {
        std::lock_guard lock(mutex_);
        return package_requests_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int package_requests_ = 0;
    std::map<int, std::string> answers_;
    std::function<void(const httplib::Request&, httplib::Response&)> package_;
    testsupport::LoopbackServer server_;
};

App paired_app(const testsupport::TempDataDir& dir, const GatedVendor& vendor) {
    write_config(dir, {{"server_url", vendor.url()}, {"token", "tok"}});
    install_agent(dir, INSTALLED);
    return create_app(english);
}

// Two checks under way: the one started first answers last and is dropped, whether it found an
// update or failed; the newer answer stands.
TEST(FreshAnswers, AnOlderCheckAnsweringLastChangesNothing) {
    for (const std::string& older : {check_answer("force", "2.0.0", "http://u"), std::string()}) {
        SCOPED_TRACE(older.empty() ? "older check fails" : "older check offers an update");
        testsupport::TempDataDir dir;
        GatedVendor vendor;
        vendor.serve(fake_agent_package(), 1ms);
        App app = paired_app(dir, vendor);
        // One after the other, so that the vendor numbers them as the app does.
        ASSERT_TRUE(vendor.wait_arrived(1));
        update(app, Message::CheckUpdates{});
        ASSERT_TRUE(vendor.wait_arrived(2));

        vendor.release(1, check_answer("ok", std::nullopt, std::nullopt));
        ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }));
        vendor.release(0, older);
        bool changed = false;
        tick_until(
            app, [](const App&) { return false; },
            [&](const App& a) {
                changed |= !a.phase.is<Phase::Ready>() || a.update_action != "ok";
            },
            1s);
        EXPECT_FALSE(changed) << error_text(app);
        EXPECT_EQ(app.latest_version, std::nullopt);
    }
}

// A check the user did not ask for, asked about the version installed before: after Download
// installed the offered version, its answer would offer that version again.
TEST(FreshAnswers, ABackgroundAnswerForTheVersionBeforeAnInstallationIsDropped) {
    testsupport::TempDataDir dir;
    GatedVendor vendor;
    vendor.serve(fake_agent_package(), 1ms);
    App app = paired_app(dir, vendor);
    const std::string offer = check_answer("update", "2.0.0", vendor.package_url());
    vendor.release(0, offer);
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.update_action == "update"; }));

    // Due now, once: the next interval is the usual hours.
    app.background_schedule.due = ScheduleClock::now() - 1s;
    update(app, Message::Tick{});
    ASSERT_TRUE(vendor.wait_arrived(2));

    update(app, Message::Download{});
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.installed_version == "2.0.0"; }))
        << error_text(app);
    ASSERT_EQ(app.update_action, "ok");
    vendor.release(1, offer);
    tick_for(app, 1s);
    EXPECT_EQ(app.update_action, "ok");
    EXPECT_TRUE(app.phase.is<Phase::Ready>()) << error_text(app);
}

// While a package downloads, a second Download starts nothing, and a check that answers then
// (here one started before it) does not take the window off the download.
TEST(FreshAnswers, NoSecondInstallationWhileOneRuns) {
    testsupport::TempDataDir dir;
    GatedVendor vendor;
    vendor.serve(fake_agent_package(), 60ms);
    App app = paired_app(dir, vendor);
    vendor.release(0, check_answer("update", "2.0.0", vendor.package_url()));
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.update_action == "update"; }));
    update(app, Message::CheckUpdates{});
    ASSERT_TRUE(vendor.wait_arrived(2));

    update(app, Message::Download{});
    ASSERT_TRUE(app.installing);
    vendor.release(1, check_answer("update", "2.0.0", vendor.package_url()));
    bool left_download = false;
    tick_until(
        app, [](const App&) { return false; },
        [&](const App& a) { left_download |= !a.phase.is<Phase::Downloading>(); }, 500ms);
    update(app, Message::Download{});
    EXPECT_FALSE(left_download);
    ASSERT_TRUE(tick_until(
        app, [](const App& a) { return !a.installing; },
        [&](const App& a) { left_download |= !a.phase.is<Phase::Downloading>() && a.installing; }));
    EXPECT_FALSE(left_download);
    EXPECT_EQ(app.installed_version, "2.0.0") << error_text(app);
    EXPECT_EQ(vendor.package_requests(), 1);
}

}  // namespace
