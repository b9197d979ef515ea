// The whole road a user takes, through update() with real ticks: a loopback vendor server,
// a real package holding the fake agent, and the fake agent as the real child.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::create_app;
using skyloom::update;

// Drives the app from an empty data directory to a running agent, and then through an update made
// while the agent runs. Messages go in through update(), and tick_until keeps the app moving until
// a phase or field shows that background work has arrived. The vendor's check answer names the
// package address, the package handler serves it, and the installed fake agent becomes the child
// whose runs are read back from the data directory. What one step leaves behind is the starting
// state of the next, so the order of the messages matters.
const std::string PACKAGE_PATH = "/pkg/orvo-cli-2.0.0.tar.zst";
// The query holds both = and &, so the comparisons below show that the address gets from the
// agent's JSON line to the clipboard without being cut or escaped.
const std::string PAIR_URL = "http://127.0.0.1:9/pair?code=ABC&step=2";

std::vector<std::string> english() {
    return {"en-US"};
}

TEST(AppFlow, FirstRunFromSetupToConnectedAndStopped) {
    testsupport::TempDataDir dir;
    testsupport::LoopbackServer vendor;
    // The lambda puts off base_url() until a check is being answered, by which time start() has
    // run.
    answer_checks(vendor.http, [&vendor] {
        return check_answer("update", "2.0.0", vendor.base_url() + PACKAGE_PATH);
    });
    serve_package(vendor.http, PACKAGE_PATH, fake_agent_package());
    vendor.start();
    // The delay between the two lines leaves ticks in which Pairing holds the address. Without it,
    // the paired event could follow so closely that the wait for the address misses that state.
    testsupport::write_fake_script(
        dir.path(),
        {{"pair",
          {{"write_token", "tok-123"},
           {"stdout",
            {json{{"event", "pair_url"}, {"url", PAIR_URL}}.dump(), R"({"event":"paired"})"}},
           {"line_delay_ms", 400}}}});

    App app = create_app(english);
    ASSERT_TRUE(app.phase.is<Phase::Setup>());

    // Setup: Edit, type, Confirm. The saved address is normalised; the field keeps the typing.
    update(app, Message::EditServer{});
    EXPECT_TRUE(app.editing_server);
    const std::string typed = "  " + vendor.base_url() + "/// ";
    update(app, Message::ServerUrlChanged{typed});
    update(app, Message::ConfirmServer{});
    EXPECT_TRUE(app.phase.is<Phase::Checking>());
    EXPECT_EQ(app.server_url, typed);
    EXPECT_EQ(json::parse(*dir.read("orvo.json"))["server_url"], vendor.base_url());

    // Checking: the report leads to the welcome with the download offer.
    ASSERT_TRUE(tick_until(app, [](const App& a) { return !a.phase.is<Phase::Checking>(); }));
    ASSERT_TRUE(app.phase.is<Phase::Ready>()) << error_text(app);
    // Ready does not imply an installed agent: before the first download the same phase carries
    // the offer.
    EXPECT_FALSE(app.installed_version);
    EXPECT_EQ(app.update_action, "update");
    EXPECT_EQ(app.latest_version, "2.0.0");

    // Download: progress shows while the package arrives, then Installed without a token.
    update(app, Message::Download{});
    EXPECT_TRUE(app.phase.is<Phase::Downloading>());
    std::vector<float> progress;
    ASSERT_TRUE(tick_until(
        app, [](const App& a) { return !a.phase.is<Phase::Downloading>(); },
        [&](const App& a) {
            if (a.phase.is<Phase::Downloading>()) progress.push_back(a.download_progress);
        }));
    ASSERT_TRUE(app.phase.is<Phase::ReadyToPair>()) << error_text(app);
    // Exactly 0 and exactly 1 do not count, since both could appear without any report from the
    // middle of the transfer.
    EXPECT_TRUE(std::ranges::any_of(progress, [](float p) { return p > 0.0f && p < 1.0f; }));
    EXPECT_EQ(app.installed_version, "2.0.0");
    // The vendor would still answer "update" if asked, so this "ok" comes from the installation
    // and not from a new check.
    EXPECT_EQ(app.update_action, "ok");
    EXPECT_TRUE(std::filesystem::exists(orvo::agent_path("2.0.0")));

    // Pairing: connecting, then the page address, then paired with the agent's token on disk.
    update(app, Message::Pair{});
    EXPECT_EQ(app.phase, Phase{Phase::Pairing{}});
    // Pairing alone would end the wait at once, because it begins without an address. get_if gives
    // null in another phase, so the pointer is tested before url.
    ASSERT_TRUE(tick_until(app, [](const App& a) {
        auto* pairing = a.phase.get_if<Phase::Pairing>();
        return pairing && pairing->url;
    })) << error_text(app);
    EXPECT_EQ(app.phase, Phase{Phase::Pairing{PAIR_URL}});
    EXPECT_EQ(update(app, Message::CopyPairingUrl{PAIR_URL}), skyloom::ClipboardWrite{PAIR_URL});
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }))
        << error_text(app);
    EXPECT_FALSE(app.pairing_process);
    EXPECT_EQ(json::parse(*dir.read("orvo.json"))["token"], "tok-123");

    // Start: running at the next tick, Connected once the status query has answered.
    update(app, Message::Start{});
    ASSERT_TRUE(app.agent_process);
    EXPECT_EQ(app.running_version, "2.0.0");
    EXPECT_FALSE(app.running);
    // Copied now because Stop clears agent_process, and the check that the process is gone still
    // needs the number.
    const long pid = app.agent_process->pid();
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.running && a.connected == true; }));
    const auto run = wait_for_run(dir, pid);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["args"], json({"start", "--foreground"}));
    EXPECT_EQ((*run)["data_dir"], dir.path().string());
    const auto status_runs = agent_runs(dir, "status");
    ASSERT_FALSE(status_runs.empty());
    EXPECT_EQ(status_runs.front()["args"], json({"status", "--json"}));

    // Stop: the process is gone at once; the screen says Stopped from the next tick.
    update(app, Message::Stop{});
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(app.agent_process);
    EXPECT_FALSE(app.connected);
    EXPECT_TRUE(app.running);
    update(app, Message::Tick{});
    EXPECT_FALSE(app.running);
    EXPECT_TRUE(app.phase.is<Phase::Ready>());
}

// An update leaves the running agent alone: installed_version moves to 2.0.0 while running_version
// and the pid stay with 1.0.0, until Restart replaces the process.
TEST(AppFlow, UpdateWhileRunningThenRestartOnTheNewVersion) {
    testsupport::TempDataDir dir;
    install_agent(dir, "1.0.0");
    testsupport::LoopbackServer vendor;
    answer_checks(vendor.http, [&vendor] {
        return check_answer("update", "2.0.0", vendor.base_url() + PACKAGE_PATH);
    });
    serve_package(vendor.http, PACKAGE_PATH, fake_agent_package(), 1ms);
    vendor.start();
    // The address goes into the file as text, so the server is started first. create_app then
    // finds it and begins in Checking instead of Setup.
    write_config(dir, {{"server_url", vendor.base_url()}, {"token", "tok"}});

    App app = create_app(english);
    ASSERT_TRUE(app.phase.is<Phase::Checking>());
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }))
        << error_text(app);
    EXPECT_EQ(app.update_action, "update");

    update(app, Message::Start{});
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.running; }));
    const long old_pid = app.agent_process->pid();

    update(app, Message::Download{});
    ASSERT_TRUE(tick_until(app, [](const App& a) { return !a.phase.is<Phase::Downloading>(); }));
    ASSERT_TRUE(app.phase.is<Phase::Ready>()) << error_text(app);
    EXPECT_EQ(app.installed_version, "2.0.0");
    EXPECT_EQ(app.running_version, "1.0.0");
    EXPECT_TRUE(app.running);
    EXPECT_EQ(app.agent_process->pid(), old_pid);

    settle_status(app);
    update(app, Message::Restart{});
    EXPECT_TRUE(process_gone(old_pid));
    ASSERT_TRUE(app.agent_process);
    const long new_pid = app.agent_process->pid();
    EXPECT_NE(new_pid, old_pid);
    EXPECT_EQ(app.running_version, "2.0.0");
    ASSERT_TRUE(wait_for_run(dir, new_pid));
    // running_version is what the app noted down; the executable path of the new process shows
    // which binary was really started.
    EXPECT_EQ(process_exe(new_pid), orvo::agent_path("2.0.0"));
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.running; }));
    settle_status(app);
}

}  // namespace

namespace {

// "Open pairing page" with the system's opener replaced by a script on PATH: one that hands the
// address on, one that finds no browser (xdg-open's status 3), and none at all. Only the last two
// put a word on the screen; the address reaches the opener as one argument.
TEST(AppFlow, APairingPageNoBrowserCanOpenIsSaidOnTheScreen) {
    testsupport::TempDataDir dir;
    testsupport::TempDataDir bin;
    testsupport::EnvGuard restore_path("PATH");
    namespace fs = std::filesystem;
    const std::string url = "https://vendor.example/pair?code=A B;$(x)";
    struct Case {
        const char* name;
        std::optional<int> opener_status;  // none: no opener on PATH
        std::string url;
        bool failed;
    };
    const Case cases[] = {
        {"opened", 0, url, false},
        {"no browser", 3, url, true},
        {"no opener", std::nullopt, url, true},
        {"not an http address", 0, "file:///etc/passwd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path handed = bin.path() / "handed";
        fs::remove(handed);
        fs::remove(bin.path() / "xdg-open");
        if (c.opener_status) {
            std::ofstream(bin.path() / "xdg-open")
                << "#!/bin/sh\nprintf '%s' \"$*\" > '" << handed.string() << "'\nexit "
                << *c.opener_status << "\n";
            fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
        }
        testsupport::set_env_path("PATH", bin.path());
        App app = create_app({});
        app.phase = Phase::Pairing{.url = c.url};
        update(app, Message::OpenPairingPage{c.url});
        const bool said = tick_until(
            app,
            [](const App& a) {
                const auto* pairing = a.phase.get_if<Phase::Pairing>();
                return pairing && pairing->browser_failed;
            },
            {}, c.failed ? DEADLINE : 2s);
        EXPECT_EQ(said, c.failed);
        if (c.opener_status && c.url == url) {
            EXPECT_EQ(read_all(handed), url);
        } else {
            EXPECT_FALSE(fs::exists(handed));
        }
    }
}

}  // namespace
