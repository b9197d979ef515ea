/*
 * Empties the queue of task reports and turns each one into changes of App's fields and phase.
 * drain_events takes the reports batch by batch, apply_event picks the apply overload for the kind
 * of report, and that overload writes to App directly. Where a report settles the version
 * question, a stored token decides whether the next phase is Ready or ReadyToPair.
 */
#include "desktop/drain_events.hpp"

#include <utility>
#include <variant>

#include "desktop/pairing_control.hpp"
#include "launcher/config.hpp"

namespace skyloom {

namespace {

Phase after_pairing_question() {
    return orvo::has_token() ? Phase{Phase::Ready{}} : Phase{Phase::ReadyToPair{}};
}

// Ready comes at once when nothing is installed or an update is offered; otherwise the token
// decides. With a version installed, action "ok" and no token, the phase becomes ReadyToPair.
void apply(App& app, TaskEvent::UpdateInfo info) {
    // Worked out before info.action is moved from on the next line.
    const bool offered = info.action == "force" || info.action == "update";
    app.update_action = std::move(info.action);
    app.latest_version = std::move(info.version);
    app.download_url = std::move(info.url);
    app.phase =
        (!app.installed_version || offered) ? Phase{Phase::Ready{}} : after_pairing_question();
}

void apply(App& app, TaskEvent::DownloadProgress progress) {
    app.download_progress = progress.fraction;
}

void apply(App& app, TaskEvent::Installed installed) {
    app.installed_version = std::move(installed.version);
    // Replaces a "force" or "update" left by the check, so the offer just installed no longer
    // stands.
    app.update_action = "ok";
    app.phase = after_pairing_question();
}

void apply(App& app, TaskEvent::PairUrl pair_url) {
    app.phase = Phase::Pairing{std::move(pair_url.url)};
}

void apply(App& app, TaskEvent::Paired) {
    finish_pairing(app);
    app.phase = Phase::Ready{};
}

// Pairing is aborted for every Failed report, whichever task sent it.
void apply(App& app, TaskEvent::Failed failed) {
    abort_pairing(app);
    app.phase = Phase::Error{std::move(failed.message)};
}

void apply(App& app, TaskEvent::Status status) {
    app.status_pending = false;
    app.connected = status.connected;
}

}  // namespace

// Overload resolution chooses the handler, so a new alternative compiles only once it has an apply
// overload.
void apply_event(App& app, TaskEvent event) {
    std::visit([&app](auto&& alternative) { apply(app, std::move(alternative)); },
               std::move(event.value));
}

void drain_events(App& app) {
    // Reports that arrive while these are applied are taken too: the tick ends on an empty queue.
    for (auto batch = app.event_receiver.drain(); !batch.empty();
         batch = app.event_receiver.drain()) {
        for (auto& event : batch) apply_event(app, std::move(event));
    }
}

}  // namespace skyloom
