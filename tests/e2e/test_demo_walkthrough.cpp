// The whole demo as a newcomer sees it: the demo vendor server and the demo agent as real
// processes on loopback, the program's App in its real window, every step clicked through;
// then what the walk leaves behind on disk and in the process table.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/demo/server_process.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tools/demo/walkthrough.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> STEPS = {"checking",       "offered",          "installed",
                                        "pairing",        "paired",           "connected",
                                        "update-offered", "update-installed", "restarted"};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Processes that belong to the demo in `data`: an agent started from one of its version
// folders, any process given it as NESTARI_ORVO_DIR, or an agent child of ours not yet reaped.
std::vector<std::string> demo_processes(const fs::path& data) {
    const std::string inside = data.string() + "/";
    const std::string env_entry = "NESTARI_ORVO_DIR=" + data.string();
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
        std::string environ = read_file(entry.path() / "environ");
        std::istringstream vars(environ);
        bool given_data = false;
        for (std::string var; std::getline(vars, var, '\0');) given_data |= var == env_entry;
        std::istringstream stat(read_file(entry.path() / "stat"));
        std::string ignored, state;
        long parent = 0;
        stat >> ignored >> ignored >> state >> parent;  // a name with blanks does not occur here
        bool unreaped_agent =
            parent == ::getpid() && read_file(entry.path() / "comm") == "orvo-cli\n";
        if (exe.starts_with(inside) || given_data || unreaped_agent)
            found.push_back(pid + " " + (exe.empty() ? read_file(entry.path() / "comm") : exe));
    }
    return found;
}

// A status query still in flight at the end ends by itself; anything else must already be gone.
std::vector<std::string> demo_processes_after(const fs::path& data, std::chrono::seconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto found = demo_processes(data);
    while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        found = demo_processes(data);
    }
    return found;
}

void expect_agent_installed(const fs::path& data, const std::string& version) {
    const fs::path agent = data / "orvo-versions" / "orvo-cli" / version / "orvo-cli";
    ASSERT_TRUE(fs::is_regular_file(agent)) << agent;
    EXPECT_NE(fs::status(agent).permissions() & fs::perms::owner_exec, fs::perms::none) << agent;
}

TEST(DemoEndToEnd, WalksTheWholeDemoAndLeavesItInstalledPairedAndStopped) {
    demotest::ServerProcess server;
    testsupport::TempDataDir data;
    data.write("orvo.json", nlohmann::json{{"server_url", server.base_url()}}.dump());
    const fs::path shots = server.work_dir() / "screenshots";

    auto steps = demo::run_walkthrough({.server_url = server.base_url(), .screenshot_dir = shots});
    ASSERT_TRUE(steps) << steps.error();

    std::vector<std::string> names;
    for (const auto& step : *steps) {
        names.push_back(step.name);
        ASSERT_TRUE(step.screenshot);
        EXPECT_EQ(read_file(*step.screenshot).substr(0, 8), "\x89PNG\r\n\x1a\n")
            << *step.screenshot;
    }
    EXPECT_EQ(names, STEPS);

    const fs::path root = fs::canonical(data.path());
    std::istringstream marker(data.read("orvo-cli-current").value_or(""));
    std::string current;
    marker >> current;
    EXPECT_EQ(current, "1.1.0");
    expect_agent_installed(root, "1.0.0");
    expect_agent_installed(root, "1.1.0");
    // The update came through the delta from the installed release, not as the whole package.
    EXPECT_EQ(read_file(server.work_dir() / "packages" / "served.log"),
              "orvo-cli-1.0.0.tar.zst\norvo-cli-1.1.0.tar.zst.from-1.0.0.delta\n");
    auto config = nlohmann::json::parse(data.read("orvo.json").value_or(""), nullptr, false);
    ASSERT_TRUE(config.is_object()) << data.read("orvo.json").value_or("(missing)");
    EXPECT_EQ(config.value("server_url", ""), server.base_url());
    ASSERT_TRUE(config.contains("token") && config["token"].is_string());
    EXPECT_NE(config["token"].get<std::string>().find_first_not_of(" \t\r\n"), std::string::npos);

    const auto left = demo_processes_after(root, 10s);
    EXPECT_TRUE(left.empty()) << "still running: " << testing::PrintToString(left);

    server.process().send_signal(SIGTERM);
    EXPECT_EQ(server.process().wait(10s), 0);
}

}  // namespace
