#include "desktop/app/app.hpp"

#include <exception>
#include <utility>

#include "desktop/app/data_folder.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/package/install.hpp"
#include "launcher/support/text.hpp"

namespace skyloom {

namespace {

// Moving from an optional leaves it engaged with a moved-from value; the exchange empties it, so
// the source's destructor finds nothing to end.
std::optional<ChildProcess> take_process(std::optional<ChildProcess>& held) {
    return std::exchange(held, std::nullopt);
}

void end_process(std::optional<ChildProcess>& held) {
    if (!held) return;
    held->kill_and_wait();
    held.reset();
}

// An empty function or one that throws gives an empty list, which lang_from_preferred turns into
// English.
std::vector<std::string> ask_preferred(const PreferredLanguages& preferred_languages) {
    if (!preferred_languages) return {};
    try {
        return preferred_languages();
    } catch (...) {
        return {};
    }
}

}  // namespace

App::App() : event_receiver(nullptr), event_sender(nullptr) {
    auto [sender, receiver] = make_event_queue<TaskEvent>();
    event_sender = std::move(sender);
    event_receiver = std::move(receiver);
    restart_interval(background_schedule, ScheduleClock::now());
}

App::App(App&& other) noexcept
    : agent_process(take_process(other.agent_process)),
      pairing_process(take_process(other.pairing_process)),
      agent_run(other.agent_run),
      pairing_run(other.pairing_run),
      update_check(other.update_check),
      installing(other.installing),
      pairing_readers(other.pairing_readers),
      pairing_error_line(std::move(other.pairing_error_line)),
      pairing_deadline(other.pairing_deadline),
      event_receiver(std::move(other.event_receiver)),
      event_sender(other.event_sender),
      phase(std::move(other.phase)),
      server_url(std::move(other.server_url)),
      installed_version(std::move(other.installed_version)),
      running_version(std::move(other.running_version)),
      latest_version(std::move(other.latest_version)),
      download_url(std::move(other.download_url)),
      update_action(std::move(other.update_action)),
      download_progress(other.download_progress),
      running(other.running),
      status_pending(other.status_pending),
      editing_server(other.editing_server),
      lang(other.lang),
      connected(other.connected),
      background_schedule(other.background_schedule),
      supervision(std::move(other.supervision)) {}

App::~App() {
    end_process(agent_process);
    end_process(pairing_process);
}

Lang lang_from_preferred(const std::vector<std::string>& preferred) {
    if (preferred.empty()) return Lang::En;
    return orvo::starts_with_ignoring_ascii_case(preferred.front(), "zh") ? Lang::Zh : Lang::En;
}

App create_app(const PreferredLanguages& preferred_languages) {
    App app;
    const bool configured = orvo::has_server_url();
    app.server_url = orvo::load_server_url();
    orvo::recover_interrupted_install();
    app.installed_version = orvo::read_current_version();
    app.lang = lang_from_preferred(ask_preferred(preferred_languages));
    // Said at once, not only when Connect is pressed.
    if (!configured) data_folder_usable(app);
    if (configured) start_update_check(app);
    return app;
}

std::chrono::milliseconds subscription(const App& app) {
    const bool watching = app.phase.is<Phase::Checking>() || app.phase.is<Phase::Downloading>() ||
                          app.phase.is<Phase::Pairing>();
    // A started agent not yet seen alive, a stopped one still shown running, a restart counting
    // down: the card follows within a fast tick.
    const bool agent_changing =
        app.agent_process.has_value() != app.running || app.supervision.restart_at.has_value();
    return watching || agent_changing ? TICK_FAST : TICK_SLOW;
}

}  // namespace skyloom
