// The built-in icon is checked before anything of the program's own starts: when it cannot be
// had, the program ends with its text and status 1 (on Windows shown in a message box too, as a
// program started by a double-click has no standard error), and no update check has begun
// under it.

#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/program/first_instance.hpp"
#include "tests/program/fatal_box.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FirstInstance, AnIconThatCannotBeHadEndsTheProgramBeforeAnythingStarts) {
    testsupport::TempDataDir dir;
    std::atomic<int> checks{0};
    testsupport::LoopbackServer vendor;
    vendor.http.Get("/api/orvo/check-update", [&](const httplib::Request&, httplib::Response& res) {
        ++checks;
        res.status = 503;
    });
    vendor.start();
    std::ofstream(dir.path() / "orvo.json")
        << R"({"server_url": ")" << vendor.base_url() << R"("})";
    skyloom::SingleInstance instance(dir.path());
    ASSERT_TRUE(instance.is_first());

    testing::internal::CaptureStderr();
    testsupport::FatalBoxWatcher box;
    const int status =
        skyloom::run_first_instance(*qApp, instance, std::unexpected("Failed to load icon"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load icon\n");
    EXPECT_EQ(status, EXIT_FAILURE);
    if (testsupport::fatal_notice_shows_a_box())
        EXPECT_EQ(box.text(), "Failed to load icon");
    else
        EXPECT_EQ(box.text(), std::nullopt);
    // A check would have reached the vendor by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(checks, 0);
}

}  // namespace
