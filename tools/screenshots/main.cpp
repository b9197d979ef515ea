// Renders every screen of the window, in English and Chinese, to PNG files: the pictures the
// README shows and the ones we look at after a change to the view or the backend.
//
//   skyloom-screenshots [output folder]     (default docs/screenshots)
//
// Each App is built by hand for its screen; no task, process or timer is ever started, and the
// data folder points at a temporary folder, so nothing touches a real installation.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/program/app_window.hpp"
#include "desktop/texts/texts.hpp"
#include "desktop/ui/view.hpp"
#include "launcher/data/config.hpp"

namespace {

using skyloom::App;
using skyloom::Lang;
using skyloom::Phase;

constexpr const char* PAIRING_URL = "https://api.skyloom.example/pair?code=K7QX-93MD-2PLA";

// About 90 characters with break points (hyphens, slashes): the setup screen cuts it at the
// edge of its 320-pixel box, on one line.
constexpr const char* LONG_SERVER_URL =
    "https://devices.eu-west-2.skyloom-cloud.example.com/tenants/acme-industrial/gateway/v2/api";

struct Scene {
    const char* name;
    std::function<void(App&)> build;
};

void ready(App& app, const char* installed) {
    app.phase = Phase::Ready{};
    app.installed_version = installed;
}

void running(App& app, const char* version, std::optional<bool> connected) {
    app.running = true;
    app.running_version = version;
    app.connected = connected;
}

// An agent that ended by itself with a long line on standard error, the restart counting down
// or not.
void agent_ended(App& app, bool restarting) {
    const auto now = app.supervision.now();
    app.supervision.now = [now] { return now; };
    app.supervision.end =
        skyloom::AgentEnd{.status = skyloom::ExitStatus{skyloom::ExitStatus::Kind::Code, 3},
                          .last_error_line =
                              "error: cannot reach the relay at relay.example.com:443 (connection "
                              "refused); giving up after 3 attempts"};
    if (restarting) app.supervision.restart_at = now + std::chrono::seconds(8);
}

void offer(App& app, const char* action) {
    app.update_action = action;
    app.latest_version = "1.4.0";
    app.download_url = "https://api.skyloom.example/dl/orvo-cli-1.4.0.tar.zst";
}

// A message long enough to show that the error field cuts it at its right edge.
std::string error_message(Lang lang) {
    return skyloom::fill(
        skyloom::texts(lang).err_agent_not_found, "{path}",
        "/home/user/Applications/Skyloom/.skyloom/orvo-versions/orvo-cli/1.3.0/orvo-cli");
}

// An unreachable vendor: with an agent installed, the error screen offers to go on offline.
const std::string CHECK_FAILED = "Failed to check for updates: Couldn't connect to server";

std::vector<Scene> scenes() {
    return {
        {"setup", [](App& a) { a.phase = Phase::Setup{}; }},
        {"setup-long-address",
         [](App& a) {
             a.phase = Phase::Setup{};
             a.server_url = LONG_SERVER_URL;
         }},
        {"setup-editing",
         [](App& a) {
             a.phase = Phase::Setup{};
             a.editing_server = true;
         }},
        {"checking", [](App& a) { a.phase = Phase::Checking{}; }},
        {"downloading",
         [](App& a) {
             a.phase = Phase::Downloading{};
             a.download_progress = 0.456f;
             a.latest_version = "1.4.0";
         }},
        {"ready-to-pair", [](App& a) { a.phase = Phase::ReadyToPair{}; }},
        {"pairing-connecting", [](App& a) { a.phase = Phase::Pairing{}; }},
        {"pairing", [](App& a) { a.phase = Phase::Pairing{PAIRING_URL}; }},
        {"pairing-no-browser",
         [](App& a) { a.phase = Phase::Pairing{.url = PAIRING_URL, .browser_failed = true}; }},
        {"error", [](App& a) { a.phase = Phase::Error{error_message(a.lang)}; }},
        {"error-offline",
         [](App& a) {
             a.installed_version = "1.3.0";
             a.phase = Phase::Error{.message = CHECK_FAILED, .from_update_check = true};
         }},
        {"welcome-download",
         [](App& a) {
             a.phase = Phase::Ready{};
             offer(a, "update");
         }},
        {"welcome", [](App& a) { a.phase = Phase::Ready{}; }},
        {"ready-stopped", [](App& a) { ready(a, "1.3.0"); }},
        {"ready-connecting",
         [](App& a) {
             ready(a, "1.3.0");
             running(a, "1.3.0", std::nullopt);
         }},
        {"ready-connected",
         [](App& a) {
             ready(a, "1.3.0");
             running(a, "1.3.0", true);
         }},
        {"ready-update-required",
         [](App& a) {
             ready(a, "1.3.0");
             offer(a, "force");
         }},
        {"ready-update-available",
         [](App& a) {
             ready(a, "1.3.0");
             running(a, "1.3.0", true);
             offer(a, "update");
         }},
        {"ready-restart",
         [](App& a) {
             ready(a, "1.3.0");
             running(a, "1.2.0", true);
         }},
        {"ready-agent-ended",
         [](App& a) {
             ready(a, "1.3.0");
             agent_ended(a, true);
         }},
        {"ready-agent-gave-up",
         [](App& a) {
             ready(a, "1.3.0");
             agent_ended(a, false);
             a.supervision.gave_up = true;
         }},
        {"ready-rolled-back",
         [](App& a) {
             ready(a, "1.2.0");
             running(a, "1.2.0", true);
             a.supervision.rolled_back = skyloom::RolledBack{"1.3.0", "1.2.0"};
         }},
    };
}

// A picture of exactly 560 x 320 pixels whatever the screen's scale factor, so the files stay
// small and the README shows them at their natural size.
QImage capture(QWidget& window) {
    const QPixmap grabbed = window.grab();
    if (grabbed.devicePixelRatio() == 1.0) return grabbed.toImage();
    QImage image(window.size(), QImage::Format_ARGB32);
    image.setDevicePixelRatio(1.0);
    image.fill(Qt::white);
    window.render(&image);
    return image;
}

bool render(const App& app, const QIcon& icon, const QString& path) {
    toolkit::qt::Window<skyloom::Message> window({
        // The pictures show one state each: nothing a control or the timer sends may change it.
        .update = [](skyloom::Message) { return toolkit::qt::Command{}; },
        .view = [&app] { return skyloom::view(app); },
        .subscription = [] { return std::chrono::milliseconds{0}; },
        .tick = skyloom::Message::Tick{},
    });
    toolkit::qt::apply_window_settings(window.widget(), skyloom::main_window_settings(icon));
    window.widget().show();
    QApplication::processEvents();
    return capture(window.widget()).save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    // An option is not a folder name: "--help" once became a folder of screenshots.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "Usage: skyloom-screenshots [output folder]  (docs/screenshots)\n");
        return argc == 2 && std::string_view(argv[1]) == "--help" ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir data_dir;
    if (!data_dir.isValid()) {
        std::fprintf(stderr, "Error: no temporary folder for the data folder\n");
        return EXIT_FAILURE;
    }
    qputenv("NESTARI_ORVO_DIR", data_dir.path().toLocal8Bit());

    toolkit::qt::prepare_toolkit();
    QApplication application(argc, argv);
    skyloom::apply_application_settings(application);
    auto icon = skyloom::load_builtin_icon();
    if (!icon) {
        std::fprintf(stderr, "Error: %s\n", icon.error().c_str());
        return EXIT_FAILURE;
    }

    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots"));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "Error: cannot create %s\n", qPrintable(out.path()));
        return EXIT_FAILURE;
    }
    int failures = 0;
    for (const auto& [lang, prefix] : {std::pair{Lang::En, "en"}, std::pair{Lang::Zh, "zh"}}) {
        for (const Scene& scene : scenes()) {
            App app;
            app.lang = lang;
            app.server_url = std::string(orvo::DEFAULT_SERVER_URL);
            scene.build(app);
            const QString path = out.filePath(QStringLiteral("%1-%2.png").arg(prefix, scene.name));
            if (!render(app, *icon, path)) {
                std::fprintf(stderr, "Error: cannot write %s\n", qPrintable(path));
                ++failures;
            }
        }
    }
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
