/*
 * Checks how the output of the agent's status command becomes a status event, first with the
 * parser alone on raw bytes, then with the whole query against real child processes. The fixture
 * installs a fake agent in a temporary folder, and a test that needs other behaviour writes a
 * script there before it starts the query. The query runs on its own thread and puts its result in
 * a queue, which is drained and compared with exactly one event holding true, false or nothing.
 * Where the fake agent's log is read, it tells how the agent was started and under which process
 * id.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "desktop/app/agent_reports.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace agenttest;
using skyloom::TaskEvent;

TEST(StatusOutput, FirstNonBlankLineDecides) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<bool> expected;
    };
    // Nothing means "no readable answer" and is kept apart from false. Only a JSON boolean counts,
    // so 1 and "true" give nothing. In "blank lines first" three lines are skipped, one of them
    // holding just a no-break space, and the fourth decides.
    const Case cases[] = {
        {"connected", "{\"connected\": true}\n", true},
        {"not connected", "{\"connected\": false, \"server\": \"x\"}", false},
        {"blank lines first", "\n  \t\r\n\u00a0\n{\"connected\":true}\r\n", true},
        {"CR LF", "{\"connected\":false}\r\n", false},
        {"log line first", "starting agent\n{\"connected\":true}\n", std::nullopt},
        {"later lines ignored", "{\"connected\":true}\nnot json\n", true},
        {"string true", "{\"connected\": \"true\"}\n", std::nullopt},
        {"number", "{\"connected\": 1}\n", std::nullopt},
        {"key missing", "{\"online\": true}\n", std::nullopt},
        {"not an object", "[true]\n", std::nullopt},
        {"not JSON", "connected\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"only blank", " \n\r\n", std::nullopt},
        {"invalid UTF-8 replaced", "{\"connected\":true,\"note\":\"\xff\"}\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skyloom::parse_status_output(c.bytes), c.expected) << c.name;
}

class QueryStatusTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir dir;
    std::filesystem::path agent = testsupport::install_fake_agent(dir.path(), "1.0.0");

    // Runs the query on its own thread, as the app does, and gives back its reports.
    std::vector<TaskEvent> query(const std::filesystem::path& program,
                                 std::chrono::milliseconds limit = skyloom::STATUS_TIME_LIMIT) {
        auto [sender, receiver] = skyloom::make_event_queue<TaskEvent>();
        // Detached, so that a query that never ends fails the test instead of hanging it.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // Captures by value, since after a failed wait this thread can outlive both the call and
        // the fixture. The shared promise stays alive for whichever side ends last.
        std::thread([=, data = dir.path()] {
            skyloom::query_status(program, data, sender, limit);
            done->set_value();
        }).detach();
        // The wait goes 10 s past the query's own limit, so a 3 s limit fails the test after 13 s.
        EXPECT_EQ(finished.wait_for(limit + 10s), std::future_status::ready);
        // Drained after the query has returned, so comparing the whole list also catches a missing
        // or a second event.
        auto events = receiver.drain();
        return {events.begin(), events.end()};
    }
    std::vector<TaskEvent> answer(std::optional<bool> connected) {
        return {TaskEvent::Status{connected}};
    }
};

TEST_F(QueryStatusTest, RunsTheStatusCommandAndReportsItsAnswer) {
    EXPECT_EQ(query(agent), answer(true));
    auto runs = testsupport::read_fake_log(dir.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], nlohmann::json({"status", "--json"}));
    EXPECT_EQ(runs[0]["data_dir"], dir.path().string());
    // The child must already be gone when the query returns, not left to end later.
    EXPECT_FALSE(process_exists(runs[0]["pid"].get<long>()));
}

TEST_F(QueryStatusTest, ExitCodeAndStandardErrorAreIgnored) {
    testsupport::write_fake_script(dir.path(), {{"status",
                                                 {{"stdout", {"", R"({"connected": false})"}},
                                                  {"stderr", {"warning"}},
                                                  {"exit_code", 2}}}});
    EXPECT_EQ(query(agent), answer(false));
}

TEST_F(QueryStatusTest, CrLfLinesAreRead) {
    testsupport::write_fake_script(
        dir.path(), {{"status", {{"crlf", true}, {"stdout", {"", R"({"connected": false})"}}}}});
    EXPECT_EQ(query(agent), answer(false));
}

TEST_F(QueryStatusTest, UnreadableAnswerIsAbsent) {
    // A valid answer on the second line does not help. The query still sends its event, without a
    // value.
    testsupport::write_fake_script(
        dir.path(), {{"status", {{"stdout", {"log line", R"({"connected": true})"}}}}});
    EXPECT_EQ(query(agent), answer(std::nullopt));
}

// Only the first line is the answer; what follows is never held in memory whole, and a first
// line past the limit is no answer.
TEST_F(QueryStatusTest, OutputPastTheLimitIsNotRead) {
    // Pads the note to give a line of exactly `size` characters: the bare text has 31, so 100 adds
    // 69 between the last two quotes. A size below 31 would wrap around in the subtraction.
    auto answer_line = [](std::size_t size) {
        std::string line = R"({"connected": true, "note": ""})";
        line.insert(line.size() - 2, size - line.size(), 'x');
        return line;
    };
    auto followed_by_a_long_log = [](std::string first) {
        nlohmann::json lines = nlohmann::json::array({std::move(first)});
        for (int i = 0; i < 4096; ++i) lines.push_back(std::string(100, 'l'));
        return lines;
    };
    struct Case {
        const char* name;
        nlohmann::json stdout_lines;
        std::optional<bool> expected;
    };
    // The limit includes the line feed: MAX_STATUS_OUTPUT - 1 characters and a line feed just fit,
    // one character more does not.
    const Case cases[] = {
        {"answer, then a long log", followed_by_a_long_log(R"({"connected": false})"), false},
        {"answer line filling the limit",
         followed_by_a_long_log(answer_line(skyloom::MAX_STATUS_OUTPUT - 1)), true},
        {"answer line past the limit",
         nlohmann::json::array({answer_line(skyloom::MAX_STATUS_OUTPUT)}), std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::write_fake_script(dir.path(), {{"status", {{"stdout", c.stdout_lines}}}});
        // This is about the output's limit, not the time's: a busy machine under Wine can take
        // seconds to start the agent and fill the pipe, so the time limit is set well apart.
        EXPECT_EQ(query(agent, 60s), answer(c.expected)) << c.name;
    }
}

TEST_F(QueryStatusTest, ProgramThatCannotStartIsAbsent) {
    // The folder does not exist either, so the start itself fails, and that too must end in one
    // event.
    EXPECT_EQ(query(dir.path() / "missing" / "orvo-cli"), answer(std::nullopt));
}

TEST_F(QueryStatusTest, HangingCommandIsTerminatedAtTheLimit) {
    struct Case {
        const char* name;
        nlohmann::json script;
    };
    // Both cases expect nothing: even a good answer is dropped when the command does not end in
    // time.
    const Case cases[] = {
        {"silent", {{"hang", true}}},
        {"answers then hangs", {{"stdout", {R"({"connected": true})"}}, {"hang", true}}},
    };
    for (const auto& c : cases) {
        // The log gathers runs across cases, so it is cleared for the count of one below. Removing
        // a file that is not there is no error.
        std::filesystem::remove(dir.path() / "fake-agent.log");
        testsupport::write_fake_script(dir.path(), {{"status", c.script}});
        auto started = std::chrono::steady_clock::now();
        // Long enough for the fake agent to start and log itself, also under Wine.
        EXPECT_EQ(query(agent, 3s), answer(std::nullopt)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
        auto runs = testsupport::read_fake_log(dir.path());
        ASSERT_EQ(runs.size(), 1u) << c.name;
        EXPECT_FALSE(process_exists(runs[0]["pid"].get<long>())) << c.name;
    }
}

}  // namespace
