// Background tasks are counted from their start to their end, from any thread: the program's
// end asks whether one still runs.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "desktop/app/tasks.hpp"
#include "tests/agent/child_helpers.hpp"

namespace {

using namespace agenttest;

TEST(Tasks, AreCountedUntilTheyEnd) {
    ASSERT_EQ(skyloom::tasks_running(), 0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done{0};
    constexpr int TASKS = 8;
    // Started from several threads at once, as the UI thread and the readers do.
    std::vector<std::future<void>> starters;
    for (int i = 0; i < TASKS; ++i) {
        starters.push_back(std::async(std::launch::async, [&] {
            ASSERT_TRUE(skyloom::spawn_task([released, &done] {
                released.wait();
                ++done;
            }));
        }));
    }
    for (auto& starter : starters) starter.get();
    EXPECT_EQ(skyloom::tasks_running(), TASKS);
    release.set_value();
    EXPECT_TRUE(eventually([] { return skyloom::tasks_running() == 0; }));
    EXPECT_EQ(done, TASKS);

    // One that throws is counted out as well.
    ASSERT_TRUE(skyloom::spawn_task([] { throw 1; }));
    EXPECT_TRUE(eventually([] { return skyloom::tasks_running() == 0; }));
}

}  // namespace
