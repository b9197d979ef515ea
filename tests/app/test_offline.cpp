// Starting the installed agent while the vendor cannot be reached: Continue on the error screen
// of a failed update check, and only there.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::create_app;
using skyloom::update;

// Checks which failures let the user go on with the agent already installed. A failed update check
// ends in an Error phase marked from_update_check; ContinueOffline then leads to Ready with a
// token or to ReadyToPair without one, and clears what an earlier check offered. A failed download
// or a missing binary also reports an error, but without the mark. The configuration and the agent
// are put on disk before create_app, because that call already begins the check.
const std::string VERSION = "1.0.0";

std::vector<std::string> english() {
    return {"en-US"};
}

// A loopback address nobody listens on: the port was free a moment ago and is closed again.
std::string refusing_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then writes the chosen
    // number back into addr. The socket never listens.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    // The port is stored in network byte order. Without ntohs, port 8080 (0x1F90) would come out
    // as 36895 (0x901F) on a little-endian machine.
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// False outside Error as well as for an Error from another source, so it serves both as a wait
// condition and as proof that Continue does not apply.
bool is_check_error(const App& app) {
    const auto* error = app.phase.get_if<Phase::Error>();
    return error && error->from_update_check;
}

// An empty serve means that no server is started and the address refuses connections; otherwise
// serve registers its handlers before start().
struct Unreachable {
    const char* name;
    std::function<void(httplib::Server&)> serve;  // nothing registered: every request is 404
    const char* error_start;
};

TEST(AppOffline, AfterAFailedCheckContinueLeadsToStartOrToPairing) {
    // The last vendor does answer, but with an error object, which has its own message. The quotes
    // around down belong to the expected text. Only the start is compared, since the rest of a
    // transport error can vary.
    const std::vector<Unreachable> vendors = {
        {"refused", nullptr, "Failed to check for updates: "},
        {"not found", [](httplib::Server&) {}, "Failed to check for updates: "},
        {"server error",
         [](httplib::Server& http) { answer_checks(http, [] { return R"({"error":"down"})"; }); },
         "Server error: \"down\""},
    };
    for (const auto& vendor : vendors) {
        for (bool paired : {true, false}) {
            SCOPED_TRACE(std::string(vendor.name) + (paired ? ", paired" : ", not paired"));
            testsupport::TempDataDir dir;
            testsupport::LoopbackServer server;
            if (vendor.serve) {
                vendor.serve(server.http);
                server.start();
            }
            // In the refused case the server object exists but is not started, so its base_url()
            // is left alone.
            json config = {{"server_url", vendor.serve ? server.base_url() : refusing_url()}};
            if (paired) config["token"] = "tok";
            write_config(dir, config);
            install_agent(dir, VERSION);

            App app = create_app(english);
            ASSERT_TRUE(tick_until(app, phase_is_error));
            EXPECT_TRUE(is_check_error(app));
            EXPECT_TRUE(error_text(app).starts_with(vendor.error_start)) << error_text(app);

            update(app, Message::ContinueOffline{});
            if (!paired) {
                EXPECT_TRUE(app.phase.is<Phase::ReadyToPair>());
                // Without a token there is no Start to try; the steps below need Ready.
                continue;
            }
            ASSERT_TRUE(app.phase.is<Phase::Ready>());
            EXPECT_EQ(app.installed_version, VERSION);
            update(app, Message::Start{});
            ASSERT_TRUE(app.agent_process) << error_text(app);
            ASSERT_TRUE(tick_until(app, [](const App& a) { return a.running; }));
            EXPECT_EQ(app.running_version, VERSION);
            settle_status(app);
        }
    }
}

// Continue is for starting the agent while the vendor cannot be asked: an earlier offer is
// dropped with its banner and the next check that gets through brings it back; a required update
// that arrived in this run stays, with its banner and without Start.
TEST(AppOffline, ContinueDropsAnOfferButKeepsARequiredUpdate) {
    for (const std::string action : {"update", "force"}) {
        SCOPED_TRACE(action);
        const bool required = action == "force";
        testsupport::TempDataDir dir;
        std::atomic<bool> vendor_up{true};
        testsupport::LoopbackServer vendor;
        vendor.http.Get(
            "/api/orvo/check-update", [&](const httplib::Request&, httplib::Response& res) {
                if (vendor_up) {
                    res.set_content(check_answer(action, "2.0.0", "u"), "application/json");
                } else {
                    res.status = 503;
                }
            });
        vendor.start();
        write_config(dir, {{"server_url", vendor.base_url()}, {"token", "tok"}});
        install_agent(dir, VERSION);

        App app = create_app(english);
        ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }));
        vendor_up = false;
        update(app, Message::CheckUpdates{});
        ASSERT_TRUE(tick_until(app, is_check_error));
        update(app, Message::ContinueOffline{});
        EXPECT_TRUE(app.phase.is<Phase::Ready>());
        EXPECT_EQ(app.update_action.has_value(), required);
        EXPECT_EQ(app.latest_version.has_value(), required);
        EXPECT_EQ(app.download_url.has_value(), required);
        update(app, Message::Start{});
        EXPECT_EQ(app.agent_process.has_value(), !required) << error_text(app);

        vendor_up = true;
        update(app, Message::CheckUpdates{});
        ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }));
        EXPECT_EQ(app.update_action, action);
        update(app, Message::Stop{});
        settle_status(app);
    }
}

// Takes two failures outside the check: a package address with no handler, which gives 404, and a
// binary deleted before Start.
TEST(AppOffline, FailuresOtherThanTheCheckOfferNoContinue) {
    testsupport::TempDataDir dir;
    testsupport::LoopbackServer vendor;
    answer_checks(vendor.http, [&vendor] {
        return check_answer("update", "2.0.0", vendor.base_url() + "/missing.tar.zst");
    });
    vendor.start();
    write_config(dir, {{"server_url", vendor.base_url()}, {"token", "tok"}});
    install_agent(dir, VERSION);

    App app = create_app(english);
    ASSERT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }));
    update(app, Message::Download{});
    ASSERT_TRUE(tick_until(app, phase_is_error));
    EXPECT_TRUE(error_text(app).starts_with("Download failed: ")) << error_text(app);
    EXPECT_FALSE(is_check_error(app));

    std::filesystem::remove(orvo::agent_path(VERSION));
    update(app, Message::Start{});
    // The app still shows the download error when Start is sent. The different prefix proves that
    // this text is new and not the one left from before.
    EXPECT_TRUE(error_text(app).starts_with("Binary not found: ")) << error_text(app);
    EXPECT_FALSE(is_check_error(app));
}

}  // namespace
