#include "desktop/app/drain_events.hpp"

#include <utility>
#include <variant>

#include "desktop/app/error_phase.hpp"
#include "desktop/app/held_back.hpp"
#include "desktop/app/pairing_control.hpp"
#include "desktop/app/update_action.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/version_store.hpp"

namespace skyloom {

namespace {

Phase after_pairing_question() {
    return orvo::has_token() ? Phase{Phase::Ready{}} : Phase{Phase::ReadyToPair{}};
}

bool offers_update(const TaskEvent::UpdateInfo& info) {
    return asks_for_update(info.action);
}

void take_answer(App& app, TaskEvent::UpdateInfo info) {
    app.update_action = std::move(info.action);
    app.latest_version = std::move(info.version);
    app.download_url = std::move(info.url);
}

void apply(App& app, TaskEvent::UpdateInfo info) {
    const bool offered = offers_update(info);
    take_answer(app, std::move(info));
    app.phase = phase_after_check(app, offered);
}

void apply(App& app, TaskEvent::DownloadProgress progress) {
    app.download_progress = progress.fraction;
}

// The new version is on trial against the one it replaced; a hold on an older or the same
// version ends, as this one was chosen since.
void apply(App& app, TaskEvent::Installed installed) {
    if (auto held = read_held_back();
        held && orvo::version_key(installed.version) >= orvo::version_key(*held))
        clear_held_back();
    app.supervision.probation.reset();
    if (app.installed_version && *app.installed_version != installed.version)
        app.supervision.probation = Probation{installed.version, *app.installed_version};
    app.installed_version = std::move(installed.version);
    app.update_action = std::string(ACTION_OK);
    app.phase = after_pairing_question();
}

void apply(App& app, TaskEvent::PairUrl pair_url) {
    pairing_address_shown(app);
    app.phase = Phase::Pairing{std::move(pair_url.url)};
}

void apply(App& app, TaskEvent::Paired) {
    finish_pairing(app);
    app.phase = Phase::Ready{};
}

void apply(App& app, TaskEvent::Failed failed) {
    abort_pairing(app);
    app.phase = error_phase(failed.message);
}

void apply(App& app, TaskEvent::BrowserFailed) {
    const auto* pairing = app.phase.get_if<Phase::Pairing>();
    if (pairing) app.phase = Phase::Pairing{.url = pairing->url, .browser_failed = true};
}

void apply(App& app, TaskEvent::PairingOutputEnded ended) {
    pairing_output_ended(app, std::move(ended.last_error_line));
}

// An answer asked of an agent that has since ended belongs to no agent shown.
void apply(App& app, TaskEvent::Status status) {
    app.status_pending = false;
    if (status.agent_run == app.agent_run && app.agent_process) app.connected = status.connected;
}

void apply(App& app, TaskEvent::CheckFailed failed) {
    abort_pairing(app);
    app.phase = Phase::Error{.message = std::move(failed.message), .from_update_check = true};
}

// Only the main screen takes it: any other screen belongs to a flow the user started since, and
// a failed check shows nothing at all.
// Nor is a version held back offered again unasked.
void apply(App& app, TaskEvent::BackgroundCheck check) {
    if (!check.answer || !app.phase.is<Phase::Ready>()) return;
    if (check.answer->version && check.answer->version == read_held_back()) return;
    take_answer(app, std::move(*check.answer));
}

// A late "error" of a pairing run that a newer run replaced must not end the newer one.
bool from_replaced_run(const App& app, const TaskEvent& event) {
    return event.pairing_run && *event.pairing_run != app.pairing_run;
}

// An answer holds for the state it was asked in: a newer check's answer, or one asked for
// another installed version, would undo what happened since (re-offer the version just
// installed). While an installation runs, the installed version is about to change.
bool from_stale_check(const App& app, const TaskEvent& event) {
    return event.update_check &&
           (event.update_check->number != app.update_check ||
            event.update_check->installed_version != app.installed_version || app.installing);
}

}  // namespace

Phase phase_after_check(const App& app, bool update_offered) {
    return (!app.installed_version || update_offered) ? Phase{Phase::Ready{}}
                                                      : after_pairing_question();
}

void apply_event(App& app, TaskEvent event) {
    if (event.ends_install) app.installing = false;
    if (from_replaced_run(app, event) || from_stale_check(app, event)) return;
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
