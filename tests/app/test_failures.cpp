// Every failure the window shows, with its exact text in both languages, and Retry after it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "desktop/agent/pairing.hpp"
#include "desktop/app/drain_events.hpp"
#include "desktop/app/error_phase.hpp"
#include "desktop/net_module/net_module.hpp"
#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::create_app;
using skyloom::Lang;
using skyloom::update;

const std::string VERSION = "1.0.0";

std::vector<std::string> english() {
    return {"en-US"};
}

std::string agent_file() {
    return orvo::agent_path(VERSION).string();
}

// A file where the agent should be that no one may execute.
void install_unexecutable_agent(const testsupport::TempDataDir& dir) {
    dir.write(std::filesystem::relative(orvo::agent_path(VERSION), dir.path()), "not a program");
    std::filesystem::permissions(
        orvo::agent_path(VERSION),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    mark_current(dir, VERSION);
}

// A vendor that offers nothing, so Retry ends on ReadyToPair with an agent installed (no token)
// and on Ready without one.
struct QuietVendor {
    testsupport::LoopbackServer server;
    QuietVendor() {
        answer_checks(server.http, [] { return check_answer("ok", std::nullopt, std::nullopt); });
        server.start();
    }
};

void expect_retry_leads_to(App& app, const Phase& expected) {
    update(app, Message::CheckUpdates{});
    EXPECT_TRUE(app.phase.is<Phase::Checking>());
    ASSERT_TRUE(tick_until(app, [](const App& a) { return !a.phase.is<Phase::Checking>(); }));
    EXPECT_EQ(app.phase, expected) << error_text(app);
}

struct HandlerFailure {
    const char* name;
    std::function<void(const testsupport::TempDataDir&)> prepare;
    Message message;
    std::function<std::string()> english;
    std::function<std::string()> chinese;
    Phase after_retry;
};

TEST(AppFailures, HandlerFailuresShowTheirTextInTheCurrentLanguageAndRetryChecks) {
    const std::vector<HandlerFailure> cases = {
        {"binary not found", [](auto& dir) { mark_current(dir, VERSION); }, Message::Start{},
         [] { return "Binary not found: " + agent_file(); },
         [] { return "未找到程序文件：" + agent_file(); }, Phase::ReadyToPair{}},
        {"launch failed", install_unexecutable_agent, Message::Start{},
         [] { return std::string("Launch failed: Permission denied (os error 13)"); },
         [] { return std::string("启动失败：Permission denied (os error 13)"); },
         Phase::ReadyToPair{}},
        {"no agent installed", [](auto&) {}, Message::Pair{},
         [] { return std::string("No orvo-cli installed"); },
         [] { return std::string("未安装 orvo-cli"); }, Phase::Ready{}},
        {"agent not found for pairing", [](auto& dir) { mark_current(dir, VERSION); },
         Message::Pair{}, [] { return "orvo-cli not found: " + agent_file(); },
         [] { return "未找到 orvo-cli：" + agent_file(); }, Phase::ReadyToPair{}},
        {"pairing cannot start", install_unexecutable_agent, Message::Pair{},
         [] { return std::string("Failed to start pairing: Permission denied (os error 13)"); },
         [] { return std::string("启动配对失败：Permission denied (os error 13)"); },
         Phase::ReadyToPair{}},
    };
    for (const auto& c : cases) {
        for (Lang lang : {Lang::En, Lang::Zh}) {
            SCOPED_TRACE(std::string(c.name) + (lang == Lang::Zh ? " (zh)" : " (en)"));
            testsupport::TempDataDir dir;
            QuietVendor vendor;
            write_config(dir, {{"server_url", vendor.server.base_url()}});
            c.prepare(dir);
            App app = create_app(english);
            ASSERT_TRUE(
                tick_until(app, [](const App& a) { return !a.phase.is<Phase::Checking>(); }));
            update(app, Message::LangSelected{lang});

            update(app, c.message);
            EXPECT_EQ(error_text(app), lang == Lang::En ? c.english() : c.chinese());
            EXPECT_FALSE(app.agent_process);
            EXPECT_FALSE(app.pairing_process);

            // The stored text keeps the language it was made in.
            update(app, Message::LangSelected{lang == Lang::En ? Lang::Zh : Lang::En});
            EXPECT_EQ(error_text(app), lang == Lang::En ? c.english() : c.chinese());

            expect_retry_leads_to(app, c.after_retry);
        }
    }
}

struct PairingError {
    const char* stream;
    json line;
    std::string shown;
};

TEST(AppFailures, PairingErrorOnEitherStreamEndsTheRunAndShowsItsMessage) {
    const std::vector<PairingError> cases = {
        {"stdout",
         {{"event", "error"}, {"message", "Device limit reached"}},
         "Device limit reached"},
        {"stdout", {{"event", "error"}}, "Pairing failed"},
        {"stderr", {{"event", "error"}, {"message", "代码已过期"}}, "代码已过期"},
        {"stderr", {{"event", "error"}}, "Pairing failed"},
    };
    for (const auto& c : cases) {
        for (Lang lang : {Lang::En, Lang::Zh}) {
            SCOPED_TRACE(c.stream + (": " + c.line.dump()));
            testsupport::TempDataDir dir;
            QuietVendor vendor;
            write_config(dir, {{"server_url", vendor.server.base_url()}});
            install_agent(dir, VERSION);
            // The run stays alive after its error, so only our termination can end it.
            testsupport::write_fake_script(
                dir.path(), {{"pair", {{c.stream, json::array({c.line.dump()})}, {"hang", true}}}});
            App app = create_app(english);
            ASSERT_TRUE(
                tick_until(app, [](const App& a) { return !a.phase.is<Phase::Checking>(); }));
            update(app, Message::LangSelected{lang});

            update(app, Message::Pair{});
            ASSERT_TRUE(app.pairing_process);
            const long pid = app.pairing_process->pid();
            ASSERT_TRUE(tick_until(app, phase_is_error));
            EXPECT_EQ(error_text(app), c.shown);
            EXPECT_FALSE(app.pairing_process);
            EXPECT_TRUE(process_gone(pid));

            // Retry checks for updates instead of pairing again.
            expect_retry_leads_to(app, Phase::ReadyToPair{});
            EXPECT_EQ(agent_runs(dir, "pair").size(), 1u);
        }
    }
}

// A run that ends without "paired" or "error" (it crashed, a library is missing) is a pairing
// failure naming how it ended and its last line on standard error, and it is reaped; the window
// does not wait for it for ever.
TEST(AppFailures, PairingRunThatEndsWithoutAResultIsAFailure) {
    struct Case {
        json script;
        int signal;  // sent to the run once it has started, when not 0
        std::string shown;
    };
    const std::string missing = "./orvo-cli: error while loading shared libraries: libfoo.so.1";
    std::string long_line;
    for (int i = 0; i < 2000; ++i) long_line += "错";
    const Case cases[] = {
        {{{"stderr", {"starting", missing, " "}}, {"exit_code", 127}},
         0,
         "Pairing failed: orvo-cli exited with status 127: " + missing},
        {{{"stdout", {R"({"event":"pair_url","url":"http://127.0.0.1:9/p"})", "log line"}}},
         0,
         "Pairing failed: orvo-cli exited with status 0"},
        {{{"stderr", {long_line}}, {"exit_code", 1}},
         0,
         // Cut between two characters of three bytes each.
         "Pairing failed: orvo-cli exited with status 1: " +
             long_line.substr(0, skyloom::MAX_ERROR_LINE_KEPT / 3 * 3)},
        // SIGKILL, as a sanitizer in the agent would turn a SIGSEGV into an exit status.
        {{{"stderr", {"about to crash"}}, {"hang", true}},
         SIGKILL,
         "Pairing failed: orvo-cli was ended by signal 9: about to crash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.substr(0, 60));
        testsupport::TempDataDir dir;
        install_agent(dir, VERSION);
        testsupport::write_fake_script(dir.path(), {{"pair", c.script}});
        App app = create_app(english);
        update(app, Message::Pair{});
        ASSERT_TRUE(app.pairing_process);
        const long pid = app.pairing_process->pid();
        if (c.signal) {
            ASSERT_TRUE(wait_for_run(dir, pid));
            // The line is out once the run is logged and the stream has had a moment.
            std::this_thread::sleep_for(200ms);
            ::kill(static_cast<pid_t>(pid), c.signal);
        }
        ASSERT_TRUE(tick_until(app, phase_is_error)) << "still " << app.phase.value.index();
        EXPECT_EQ(error_text(app), c.shown);
        EXPECT_FALSE(app.pairing_process);
        EXPECT_TRUE(process_gone(pid)) << "the run was not reaped";
    }
}

TEST(AppFailures, FailedSaveShowsTheConfigErrorAndRetryUsesWhatTheFileHolds) {
    for (Lang lang : {Lang::En, Lang::Zh}) {
        testsupport::TempDataDir dir;
        QuietVendor vendor;
        // A folder where orvo.json should be cannot be read as the configuration.
        std::filesystem::create_directories(dir.path() / "orvo.json");
        App app = create_app(english);
        update(app, Message::LangSelected{lang});
        update(app, Message::ServerUrlChanged{vendor.server.base_url()});
        update(app, Message::ConfirmServer{});
        EXPECT_TRUE(error_text(app).starts_with("Failed to read config: ")) << error_text(app);
        EXPECT_EQ(app.server_url, vendor.server.base_url());

        std::filesystem::remove(dir.path() / "orvo.json");
        write_config(dir, {{"server_url", vendor.server.base_url()}});
        expect_retry_leads_to(app, Phase::Ready{});
    }
}

// While it lives the system refuses every new thread: no stack of the default size can be
// mapped. The test process starts no thread of its own meanwhile.
class ThreadsRefused {
  public:
    ThreadsRefused() {
        ::pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        ::pthread_attr_init(&huge);
        ::pthread_attr_setstacksize(&huge, std::size_t{1} << 47);
        ::pthread_setattr_default_np(&huge);
        ::pthread_attr_destroy(&huge);
    }
    ~ThreadsRefused() {
        ::pthread_setattr_default_np(&saved_);
        ::pthread_attr_destroy(&saved_);
    }
    static bool in_force() {
        try {
            std::thread([] {}).join();
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    }

  private:
    pthread_attr_t saved_;
};

struct RefusedTask {
    const char* name;
    std::function<void(App&)> prepare;
    Message message;
    std::string shown;
};

// A task that cannot start sends no report: the window must not wait for one for ever, and the
// exception must not leave update().
TEST(AppFailures, ATaskThreadTheSystemRefusesBecomesAnError) {
    const std::string refused = std::error_code(EAGAIN, std::generic_category()).message();
    const std::vector<RefusedTask> cases = {
        {"update check", [](App&) {}, Message::CheckUpdates{},
         "Failed to check for updates: " + refused},
        {"download",
         [](App& app) {
             app.latest_version = "2.0.0";
             app.download_url = "http://127.0.0.1:9/orvo-cli-2.0.0.tar.zst";
         },
         Message::Download{}, "Download failed: " + refused},
        {"pairing readers", [](App&) {}, Message::Pair{},
         "Failed to start pairing: " + refused + " (os error " + std::to_string(EAGAIN) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDataDir dir;
        install_agent(dir, VERSION);
        testsupport::write_fake_script(dir.path(), {{"pair", {{"hang", true}}}});
        App app = create_app(english);
        c.prepare(app);
        {
            ThreadsRefused refusal;
            if (!ThreadsRefused::in_force()) GTEST_SKIP() << "threads cannot be refused here";
            update(app, c.message);
        }
        EXPECT_EQ(error_text(app), c.shown);
        EXPECT_FALSE(app.pairing_process);
        for (const auto& run : agent_runs(dir, "pair"))
            EXPECT_TRUE(process_gone(run["pid"].get<long>()));
    }
}

TEST(AppFailures, AStatusQueryTheSystemRefusesIsNoAnswerAndIsAskedAgain) {
    testsupport::TempDataDir dir;
    install_agent(dir, VERSION);
    App app = create_app(english);
    update(app, Message::Start{});
    {
        ThreadsRefused refusal;
        if (!ThreadsRefused::in_force()) GTEST_SKIP() << "threads cannot be refused here";
        for (int tick = 0; tick < 2; ++tick) update(app, Message::Tick{});
        EXPECT_TRUE(app.running);
        EXPECT_FALSE(app.status_pending);
        EXPECT_FALSE(app.connected);
    }
    EXPECT_TRUE(tick_until(app, [](const App& a) { return a.connected == true; }));
    update(app, Message::Stop{});
    settle_status(app);
}

// Texts from outside (a server's error, an agent's message) can be far longer than anyone
// reads; the screen cuts them, but the phase keeps them whole for Copy.
TEST(AppFailures, FailureTextsAreHeldWhole) {
    const std::string reported = "Server error: " + std::string(1 << 20, 'e');
    testsupport::TempDataDir dir;
    App app = create_app(english);
    skyloom::apply_event(app, skyloom::TaskEvent::Failed{reported});
    EXPECT_EQ(error_text(app), reported);
    skyloom::apply_event(app, skyloom::TaskEvent::CheckFailed{reported});
    EXPECT_EQ(error_text(app), reported);
}

TEST(AppFailures, ConfirmWithNothingToSaveChangesNothing) {
    testsupport::TempDataDir dir;
    App app = create_app(english);
    update(app, Message::EditServer{});
    update(app, Message::ServerUrlChanged{"  ///\t "});
    update(app, Message::ConfirmServer{});
    EXPECT_TRUE(app.phase.is<Phase::Setup>());
    EXPECT_TRUE(app.editing_server);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvo.json"));
}

// The network half is a module loaded on first use: one that is missing or is not that module
// is a failure value naming the file, never the end of the program.
TEST(AppFailures, NetworkModuleThatCannotBeLoadedIsAFailureValue) {
    const std::pair<const char*, std::string> cases[] = {
        {"/nonexistent/libskyloom-net.so", "cannot load /nonexistent/libskyloom-net.so: "},
        {"libm.so.6", "cannot load libm.so.6: not the network module"},
    };
    for (const auto& [file, reason] : cases) {
        const auto loaded = skyloom::load_net_module(file);
        ASSERT_FALSE(loaded.has_value()) << file;
        EXPECT_TRUE(loaded.error().starts_with(reason)) << loaded.error();
    }
    const auto real = skyloom::net_module();
    ASSERT_TRUE(real.has_value()) << real.error();
    EXPECT_EQ(skyloom::net_module(), real);
}

}  // namespace
