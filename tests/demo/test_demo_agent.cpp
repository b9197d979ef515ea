/*
 * Runs the demo agent as a real child process against a real demo server and checks its output
 * lines, its exit code and the files it leaves. The pairing tests take the page address from the
 * agent's first line, act on that page over HTTP as a browser would, and then read the closing
 * event. The status tests keep one agent running and ask a second, short-lived process whether it
 * is connected. The agent gets no data folder on its command line, so each test makes its
 * TempDataDir before starting it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/demo/server_process.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using demotest::Child;
using demotest::ServerProcess;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> pair_command(const std::string& server_url) {
    return {DEMO_AGENT_PATH, "pair", "--json", "--server", server_url};
}

// Text that is not JSON gives a discarded value instead of an exception. A missing line gives
// null, which turns into an object at the first operator[], so a caller's comparison fails rather
// than throws.
json parse_line(const std::optional<std::string>& line) {
    if (!line) {
        ADD_FAILURE() << "no line from the agent";
        return {};
    }
    return json::parse(*line, nullptr, false);
}

// Runs the pairing role up to its pair_url line; answers the announced page address.
std::string announced_url(Child& agent, const ServerProcess& server) {
    json line = parse_line(agent.read_line());
    EXPECT_EQ(line["event"], "pair_url");
    std::string url = line.value("url", "");
    EXPECT_TRUE(url.starts_with(server.base_url() + "/pair/")) << url;
    return url.substr(server.base_url().size());
}

// A token the server issued, obtained the way a browser approves a code.
std::string issued_token(const ServerProcess& server) {
    auto client = server.client();
    // The order matters: the code is created, then approved, and only then does its state carry
    // the token.
    std::string code = json::parse(client.Post("/api/pair/start", "", "text/plain")->body)["code"];
    client.Post(("/pair/" + code + "/approve").c_str(), "", "text/plain");
    return json::parse(client.Get(("/api/pair/" + code).c_str())->body)["token"];
}

TEST(DemoAgentPair, ApprovalStoresTheTokenKeepingEveryOtherMember) {
    ServerProcess server;
    testsupport::TempDataDir data;
    // The extra member means nothing to the pairing; it is there to show that rewriting the file
    // keeps nested values.
    json config = {{"server_url", server.base_url()}, {"extra", {{"nested", {1, 2}}}}};
    data.write("orvo.json", config.dump());

    Child agent(pair_command(server.base_url()), true);
    const std::string page = announced_url(agent, server);
    auto client = server.client();
    ASSERT_TRUE(client.Post((page + "/approve").c_str(), "", "text/plain"));

    auto paired = agent.read_line();
    EXPECT_EQ(paired, R"({"event":"paired"})");
    EXPECT_EQ(agent.wait(), 0);
    // Nothing may follow the paired line.
    EXPECT_EQ(agent.read_line(1s), std::nullopt);

    auto written = data.read("orvo.json").value_or("");
    json stored = json::parse(written, nullptr, false);
    ASSERT_TRUE(stored.is_object()) << written;
    ASSERT_TRUE(stored["token"].is_string());
    const std::string token = stored["token"];
    config["token"] = token;
    // Compares the raw text, so the layout counts too: the compact file written above must come
    // back indented by two spaces, with the token as its only addition.
    EXPECT_EQ(written, config.dump(2));
    // The token belongs in the file and must not show up in the output.
    EXPECT_FALSE(paired && paired->find(token) != std::string::npos);
}

TEST(DemoAgentPair, CreatesTheConfigurationWhenThereIsNone) {
    ServerProcess server;
    testsupport::TempDataDir data;
    // Takes away the folder itself, so the agent has to create both the folder and the file.
    std::filesystem::remove(data.path());

    // The trailing slash must not end up doubled: announced_url() accepts just one slash before
    // "pair".
    Child agent(pair_command(server.base_url() + "/"), true);
    const std::string page = announced_url(agent, server);
    server.client().Post((page + "/approve").c_str(), "", "text/plain");
    EXPECT_EQ(agent.read_line(), R"({"event":"paired"})");
    EXPECT_EQ(agent.wait(), 0);
    json stored = json::parse(data.read("orvo.json").value_or(""), nullptr, false);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored["token"].is_string());
}

// Expects the error to be the next unread line, so a caller whose agent announces a page must read
// that line first.
void expect_error_exit(Child& agent) {
    json line = parse_line(agent.read_line(20s));
    EXPECT_EQ(line["event"], "error");
    ASSERT_TRUE(line["message"].is_string());
    EXPECT_FALSE(line["message"].get<std::string>().empty());
    EXPECT_EQ(agent.wait(), 1);
}

TEST(DemoAgentPair, DeniedOrExpiredPairingEndsWithAnError) {
    for (bool deny : {true, false}) {
        SCOPED_TRACE(deny ? "denied" : "expired");
        // The denied case keeps the default lifetime and posts a denial; the expired case posts
        // nothing and lets a lifetime of one second run out.
        ServerProcess server(deny ? std::vector<std::string>{}
                                  : std::vector<std::string>{"--pair-ttl", "1"});
        testsupport::TempDataDir data;
        const std::string before = json({{"server_url", server.base_url()}}).dump(2);
        data.write("orvo.json", before);

        Child agent(pair_command(server.base_url()), true);
        const std::string page = announced_url(agent, server);
        if (deny) server.client().Post((page + "/deny").c_str(), "", "text/plain");
        expect_error_exit(agent);
        // A failed pairing must leave the configuration byte for byte as it was.
        EXPECT_EQ(data.read("orvo.json"), before);
    }
}

TEST(DemoAgentPair, UnreachableOrUnsupportedServerEndsWithAnError) {
    testsupport::TempDataDir data;
    // A port that was free a moment ago: nothing listens there now.
    int port = 0;
    {
        // The inner scope ends this server before the port is used below; the number is copied out
        // first.
        ServerProcess gone;
        port = gone.port();
    }
    for (std::string url : {"http://127.0.0.1:" + std::to_string(port), std::string("https://x"),
                            std::string("not a url")}) {
        SCOPED_TRACE(url);
        Child agent(pair_command(url), true);
        expect_error_exit(agent);
    }
}

// Asks at least once, so a limit of 0ms means exactly one query. An answer counts only with exit
// code 0 and a single line that matches the expected JSON text.
bool status_reads(bool expected, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        auto status = demotest::run_to_end({DEMO_AGENT_PATH, "status", "--json"});
        if (status.exit_code == 0 && status.lines.size() == 1 &&
            status.lines[0] == json({{"connected", expected}}).dump())
            return true;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(DemoAgentStatus, ConnectedWhileTheRunningAgentReachesTheServer) {
    ServerProcess server;
    testsupport::TempDataDir data;
    data.write("orvo.json",
               json({{"server_url", server.base_url()}, {"token", issued_token(server)}}).dump());
    // A stored token alone is not a connection: no agent is running yet.
    EXPECT_TRUE(status_reads(false, 0ms));

    Child agent({DEMO_AGENT_PATH, "start", "--foreground"}, false);
    EXPECT_TRUE(status_reads(true, 10s));
    // No value from wait() means the process has not ended within the 500ms.
    EXPECT_EQ(agent.wait(500ms), std::nullopt) << "the agent keeps running";
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_TRUE(status_reads(false, 0ms));
}

TEST(DemoAgentStatus, NotConnectedWithATokenTheServerNeverIssued) {
    ServerProcess server;
    testsupport::TempDataDir data;
    data.write("orvo.json", json({{"server_url", server.base_url()}, {"token", "forged"}}).dump());

    Child agent({DEMO_AGENT_PATH, "start", "--foreground"}, false);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until the agent has written its state; otherwise the status below could read false
    // merely because the agent had not got that far.
    while (!data.read("demo-agent-state.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(data.read("demo-agent-state.json")) << "the agent recorded its heartbeat";
    EXPECT_TRUE(status_reads(false, 0ms));
    EXPECT_EQ(data.read("demo-agent-state.json")->find("forged"), std::string::npos);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
