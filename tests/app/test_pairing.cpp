#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "desktop/app/agent_reports.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace agenttest;
using skyloom::PairingStream;
using skyloom::parse_pairing_line;
using skyloom::TaskEvent;

struct LineCase {
    const char* name;
    std::string line;
    PairingStream stream;
    std::optional<TaskEvent> expected;
};

const PairingStream FROM_STDOUT = PairingStream::Stdout;
const PairingStream FROM_STDERR = PairingStream::Stderr;

TEST(PairingLine, FollowsTheLineRules) {
    const LineCase cases[] = {
        {"pair_url", R"({"event":"pair_url","url":"http://h/p?a=1&b=2"})", FROM_STDOUT,
         TaskEvent::PairUrl{"http://h/p?a=1&b=2"}},
        {"paired", R"({"event":"paired","extra":1})", FROM_STDOUT, TaskEvent::Paired{}},
        {"error with message", R"({"event":"error","message":"denied"})", FROM_STDOUT,
         TaskEvent::Failed{"denied"}},
        {"error without message", R"({"event":"error"})", FROM_STDOUT,
         TaskEvent::Failed{"Pairing failed"}},
        {"error with numeric message", R"({"event":"error","message":5})", FROM_STDOUT,
         TaskEvent::Failed{"Pairing failed"}},
        {"error on stderr", R"({"event":"error","message":"denied"})", FROM_STDERR,
         TaskEvent::Failed{"denied"}},
        {"error on stderr without message", R"({"event":"error"})", FROM_STDERR,
         TaskEvent::Failed{"Pairing failed"}},
        {"paired on stderr", R"({"event":"paired"})", FROM_STDERR, std::nullopt},
        {"pair_url on stderr", R"({"event":"pair_url","url":"http://h"})", FROM_STDERR,
         std::nullopt},
        {"blank", "", FROM_STDOUT, std::nullopt},
        {"white space only", " \t\u00a0\u3000\r", FROM_STDOUT, std::nullopt},
        {"white space around", "\u00a0 \t{\"event\":\"paired\"}\u2003\r", FROM_STDOUT,
         TaskEvent::Paired{}},
        {"carriage return", "{\"event\":\"paired\"}\r", FROM_STDOUT, TaskEvent::Paired{}},
        {"log line", "INFO connecting to server", FROM_STDOUT, std::nullopt},
        {"array", R"([{"event":"paired"}])", FROM_STDOUT, std::nullopt},
        {"string", R"("paired")", FROM_STDOUT, std::nullopt},
        {"event a number", R"({"event":1})", FROM_STDOUT, std::nullopt},
        {"event missing", R"({"url":"http://h"})", FROM_STDOUT, std::nullopt},
        {"event other case", R"({"event":"Paired"})", FROM_STDOUT, std::nullopt},
        {"unknown event", R"({"event":"waiting"})", FROM_STDOUT, std::nullopt},
        {"pair_url without url", R"({"event":"pair_url"})", FROM_STDOUT, std::nullopt},
        {"pair_url with numeric url", R"({"event":"pair_url","url":42})", FROM_STDOUT,
         std::nullopt},
        {"two objects", R"({"event":"paired"} {"event":"paired"})", FROM_STDOUT, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_pairing_line(c.line, c.stream), c.expected) << c.name;
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

class PairingReaderTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir dir;
    std::filesystem::path agent = testsupport::install_fake_agent(dir.path(), "1.0.0");

    skyloom::ChildProcess spawn_pair(const nlohmann::json& script, orvo::StdHandle err) {
        testsupport::write_fake_script(dir.path(), {{"pair", script}});
        auto child =
            skyloom::ChildProcess::spawn(command_for(agent, {"pair"}, orvo::StdHandle::Pipe, err));
        if (!child) throw std::runtime_error(child.error());
        return std::move(*child);
    }

    // The reports the readers sent, each checked for the run's number and then stripped of it,
    // without the end report of each of the `readers`, whose lines go to `last_error_lines`.
    std::vector<TaskEvent> untagged(skyloom::EventReceiver<TaskEvent>& receiver, int readers) {
        std::vector<TaskEvent> events;
        last_error_lines.clear();
        for (auto& event : receiver.drain()) {
            EXPECT_EQ(event.pairing_run, RUN);
            if (auto* end = event.get_if<TaskEvent::PairingOutputEnded>()) {
                last_error_lines.push_back(end->last_error_line);
            } else {
                event.pairing_run.reset();
                events.push_back(std::move(event));
            }
        }
        EXPECT_EQ(last_error_lines.size(), static_cast<std::size_t>(readers));
        return events;
    }

    std::vector<std::string> last_error_lines;

    // Runs the pair role with `script` and both readers on their own threads until the child
    // has ended, and gives back what they sent. A reader that does not end within the limit
    // fails the test (its child is killed, so the thread still ends).
    std::vector<TaskEvent> run_readers(const nlohmann::json& script) {
        auto child = spawn_pair(script, orvo::StdHandle::Pipe);
        auto [sender, receiver] = skyloom::make_event_queue<TaskEvent>();
        auto events = std::async(std::launch::async, skyloom::read_pairing_events,
                                 std::move(*child.take_stdout()), sender, RUN);
        auto errors = std::async(std::launch::async, skyloom::read_pairing_errors,
                                 std::move(*child.take_stderr()), sender, RUN);
        bool ended = events.wait_for(10s) == std::future_status::ready &&
                     errors.wait_for(10s) == std::future_status::ready;
        child.kill_and_wait();
        EXPECT_TRUE(ended) << "a reader did not end";
        return untagged(receiver, 2);
    }

    // Reads standard output of a run that writes `raw` and then lives on, so that only a line
    // can end the reader (the run can only die of a pipe the reader has already closed); gives
    // back what it sent.
    std::vector<TaskEvent> read_until_a_line_ends_the_reader(const std::string& raw) {
        auto child =
            spawn_pair({{"stdout_raw", to_hex(raw)}, {"hang", true}}, orvo::StdHandle::Null);
        auto [sender, receiver] = skyloom::make_event_queue<TaskEvent>();
        auto reader = std::async(std::launch::async, skyloom::read_pairing_events,
                                 std::move(*child.take_stdout()), sender, RUN);
        bool ended = reader.wait_for(10s) == std::future_status::ready;
        child.kill_and_wait();
        EXPECT_TRUE(ended) << "the reader did not end";
        return untagged(receiver, 1);
    }

    static constexpr std::uint64_t RUN = 7;
};

// Lines end in LF, or in CR LF as a Windows agent writes them.
TEST_F(PairingReaderTest, ReportsLinesOfBothStreams) {
    for (bool crlf : {false, true}) {
        auto events = run_readers(
            {{"crlf", crlf},
             {"stdout",
              {"starting",
               R"({"event":"pair_url","url":"http://127.0.0.1:9/pair?code=ABC&step=2"})", "",
               R"({"event":"paired"})"}},
             {"stderr", {"warning: slow", R"({"event":"paired"})", R"({"event":"error"})"}}});
        std::vector<TaskEvent> from_stdout, from_stderr;
        for (auto& e : events) (e.is<TaskEvent::Failed>() ? from_stderr : from_stdout).push_back(e);
        EXPECT_EQ(from_stdout, (std::vector<TaskEvent>{
                                   TaskEvent::PairUrl{"http://127.0.0.1:9/pair?code=ABC&step=2"},
                                   TaskEvent::Paired{}}))
            << "crlf " << crlf;
        EXPECT_EQ(from_stderr, (std::vector<TaskEvent>{TaskEvent::Failed{"Pairing failed"}}))
            << "crlf " << crlf;
        // Each reader ends with one report; standard error's brings its last line.
        std::ranges::sort(last_error_lines);
        EXPECT_EQ(last_error_lines, (std::vector<std::string>{"", R"({"event":"error"})"}));
    }
}

TEST_F(PairingReaderTest, LongLastLineWithoutLineFeedIsRead) {
    std::string url = "http://h/" + std::string(20000, 'x');
    auto line = nlohmann::json{{"event", "pair_url"}, {"url", url}}.dump();
    auto events = run_readers({{"stdout_raw", to_hex("\r\n\n" + line)}});
    EXPECT_EQ(events, (std::vector<TaskEvent>{TaskEvent::PairUrl{url}}));
}

TEST_F(PairingReaderTest, InvalidUtf8EndsTheReaderWhileTheStreamStaysOpen) {
    // A CR LF line, then a line with a stray continuation byte, then a line never read; the
    // child lives on, so only the bad line can have ended the reader.
    std::string raw = R"({"event":"pair_url","url":"http://a"})"
                      "\r\n"
                      "\x80{}\n"
                      R"({"event":"paired"})"
                      "\n";
    EXPECT_EQ(read_until_a_line_ends_the_reader(raw),
              (std::vector<TaskEvent>{TaskEvent::PairUrl{"http://a"}}));
}

// An agent that writes a line without end must not fill memory: a line past the limit is
// treated like an unreadable one, whether or not its line feed ever comes.
TEST_F(PairingReaderTest, OverLongLineEndsTheReader) {
    auto pair_url_line = [](std::size_t size) {
        std::string line = R"({"event":"pair_url","url":"http://h/"})";
        line.insert(line.size() - 2, size - line.size(), 'x');
        return line;
    };
    const std::string longest = pair_url_line(skyloom::MAX_PAIRING_LINE);
    const std::string paired = R"({"event":"paired"})";
    const std::string url = nlohmann::json::parse(longest)["url"];
    EXPECT_EQ(run_readers({{"stdout_raw", to_hex(longest + "\r\n" + paired + "\n")}}),
              (std::vector<TaskEvent>{TaskEvent::PairUrl{url}, TaskEvent::Paired{}}));

    const std::pair<const char*, std::string> over_long[] = {
        {"one byte over", pair_url_line(skyloom::MAX_PAIRING_LINE + 1) + "\n" + paired + "\n"},
        {"no line feed ever", std::string(1 << 20, 'x')},
    };
    for (const auto& [name, raw] : over_long)
        EXPECT_EQ(read_until_a_line_ends_the_reader(paired + "\n" + raw),
                  (std::vector<TaskEvent>{TaskEvent::Paired{}}))
            << name;
}

}  // namespace
