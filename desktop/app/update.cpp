// update() and start_update_check() belong to App's interface, so app.hpp is this file's header.
#include "desktop/app/app.hpp"

// The handlers update() dispatches to.
#include <utility>
#include <variant>

#include "desktop/app/agent_control.hpp"
#include "desktop/app/data_folder.hpp"
#include "desktop/app/drain_events.hpp"
#include "desktop/app/error_phase.hpp"
#include "desktop/app/pairing_control.hpp"
#include "desktop/app/tasks.hpp"
#include "desktop/app/update_tasks.hpp"
#include "launcher/data/config.hpp"
#include "launcher/support/platform.hpp"

namespace skyloom {

namespace {

using Reply = std::optional<ClipboardWrite>;

void confirm_server(App& app) {
    if (!data_folder_usable(app)) return;
    auto outcome = orvo::save_server_url(app.server_url);
    if (std::holds_alternative<orvo::Saved>(outcome)) {
        start_update_check(app);
    } else if (auto* failed = std::get_if<orvo::SaveFailed>(&outcome)) {
        app.phase = error_phase(failed->message);
    }
}

// One installation at a time: a second one would sweep away the first one's work.
void start_download(App& app) {
    if (app.installing || !app.latest_version || !app.download_url) return;
    if (!data_folder_usable(app)) return;
    app.phase = Phase::Downloading{};
    app.download_progress = 0.0f;
    auto started =
        spawn_task([sender = app.event_sender, url = *app.download_url,
                    version = *app.latest_version] { run_install(sender, url, version); });
    // No task means no report: the window would wait in Downloading for ever.
    if (!started) {
        app.phase = error_phase("Download failed: " + orvo::platform::error_text(started.error()));
        return;
    }
    app.installing = true;
}

// Each check, visible or not, makes the answers of those before it stale.
CheckStamp next_check(App& app) {
    return CheckStamp{.number = ++app.update_check, .installed_version = app.installed_version};
}

// Runs on the slow tick of the main screen, so no timer or thread of its own wakes the idle
// program; the check stays invisible and the next one waits a whole interval.
void check_in_background_when_due(App& app) {
    const auto now = ScheduleClock::now();
    if (!app.phase.is<Phase::Ready>() || !background_check_due(app.background_schedule, now))
        return;
    restart_interval(app.background_schedule, now);
    // A background check that cannot start stays as invisible as one that fails.
    (void)spawn_task([sender = app.event_sender, check = next_check(app)] {
        run_background_check(sender, check);
    });
}

Reply handle(App& app, Message::Tick) {
    poll_agent(app);
    restart_agent_when_due(app);
    drain_events(app);
    watch_pairing(app);
    check_in_background_when_due(app);
    return {};
}
Reply handle(App& app, Message::ServerUrlChanged changed) {
    app.server_url = std::move(changed.text);
    return {};
}
Reply handle(App& app, Message::LangSelected selected) {
    app.lang = selected.lang;
    return {};
}
Reply handle(App& app, Message::EditServer) {
    app.editing_server = !app.editing_server;
    return {};
}
Reply handle(App& app, Message::ConfirmServer) {
    confirm_server(app);
    return {};
}
Reply handle(App& app, Message::CheckUpdates) {
    start_update_check(app);
    return {};
}
Reply handle(App& app, Message::Download) {
    start_download(app);
    return {};
}
Reply handle(App& app, Message::Pair) {
    start_pairing(app);
    return {};
}
Reply handle(App& app, Message::OpenPairingPage open) {
    open_pairing_page(app, open.url);
    return {};
}
Reply handle(App&, Message::CopyPairingUrl copy) {
    return ClipboardWrite{std::move(copy.url)};
}
Reply handle(App&, Message::CopyError copy) {
    return ClipboardWrite{std::move(copy.text)};
}
Reply handle(App& app, Message::Start) {
    start_agent(app);
    return {};
}
Reply handle(App& app, Message::Stop) {
    stop_agent(app);
    return {};
}
Reply handle(App& app, Message::Restart) {
    stop_agent(app);
    start_agent(app);
    return {};
}
// The user goes on without the vendor to start the installed agent: an earlier offer cannot be
// confirmed now and is dropped with its banner, and the next check that gets through brings it
// back. A required update that did arrive in this run stays: Continue is for a vendor that cannot
// be reached, not a way round its answer.
Reply handle(App& app, Message::ContinueOffline) {
    if (app.update_action != "force") {
        app.update_action.reset();
        app.latest_version.reset();
        app.download_url.reset();
    }
    app.phase = phase_after_check(app, false);
    return {};
}

}  // namespace

std::optional<ClipboardWrite> update(App& app, Message message) {
    return std::visit([&app](auto&& alternative) { return handle(app, std::move(alternative)); },
                      std::move(message.value));
}

void start_update_check(App& app) {
    if (!data_folder_usable(app)) return;
    app.phase = Phase::Checking{};
    restart_interval(app.background_schedule, ScheduleClock::now());
    auto started = spawn_task(
        [sender = app.event_sender, check = next_check(app)] { run_update_check(sender, check); });
    if (!started)
        app.phase = Phase::Error{.message = "Failed to check for updates: " +
                                            orvo::platform::error_text(started.error()),
                                 .from_update_check = true};
}

}  // namespace skyloom
