#include "desktop/ui/main_screen.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "desktop/app/update_action.hpp"
#include "desktop/texts/texts.hpp"
#include "desktop/ui/theme.hpp"

namespace skyloom {
namespace {

using toolkit::Align;
using toolkit::Button;
using toolkit::Column;
using toolkit::Container;
using toolkit::Length;
using toolkit::Padding;
using toolkit::Row;

bool update_is_mandatory(const App& app) {
    return app.update_action && is_forced_update(*app.update_action);
}
bool update_is_offered(const App& app) {
    return app.update_action && is_offered_update(*app.update_action);
}
bool update_pending(const App& app) {
    return update_is_mandatory(app) || update_is_offered(app);
}
// No second Download while an installation runs: it would undo the first one's work.
bool offers_download(const App& app) {
    return update_pending(app) && !app.installing;
}

// An absent value counts as not connected, so a running agent with no known connection state shows
// as connecting.
bool reported_connected(const App& app) {
    return app.connected.value_or(false);
}

// A plain inequality, not an ordering: running 1.3 with 1.2 installed asks for a restart just as
// 1.2 with 1.3 does. An unknown running version is no mismatch.
bool version_mismatch(const App& app) {
    return app.running && app.running_version && app.running_version != app.installed_version;
}

Button<Message> check_updates_button(const Texts& t) {
    return {.label = text(t.check_updates),
            .padding = Padding::vh(6, 20),
            .on_press = Message::CheckUpdates{}};
}

Element welcome_form(const App& app, const Texts& t) {
    Column<Message> column{
        .children = {text(t.welcome, SIZE_HEADING), text(t.no_client, SIZE_BODY, MUTED),
                     vspace(20)},
        .spacing = 8,
        .align_x = Align::Center,
    };
    // While an installation runs, or with no update pending, the check button takes the Download
    // button's place, so the form has one action in either case.
    if (offers_download(app)) {
        if (app.latest_version) {
            column.children.push_back(
                text(fill(t.version_ready, "{v}", *app.latest_version), SIZE_BODY, MUTED));
            column.children.push_back(vspace(8));
        }
        column.children.push_back(primary_button(t.download_install, Message::Download{}));
    } else {
        column.children.push_back(check_updates_button(t));
    }
    return centered(std::move(column));
}

toolkit::Color status_color(const App& app) {
    if (!app.running) return MUTED;
    return reported_connected(app) ? SUCCESS : ACCENT;
}

// Why the agent ended by itself, and whether it is started again: until it runs again or Stop.
// Its last line on standard error follows on a line of its own.
std::string end_text(const App& app, const Texts& t) {
    const Supervision& watch = app.supervision;
    if (!watch.end || app.running) return {};
    const AgentEnd& end = *watch.end;
    std::string reason = end.launch_error;
    if (reason.empty() && end.status) {
        reason = end.status->kind == ExitStatus::Kind::Signal
                     ? fill(t.exit_signal, "{n}", std::to_string(end.status->value))
                     : fill(t.exit_status, "{n}", exit_code_text(end.status->value));
    }
    std::string line = fill(t.agent_ended, "{reason}", reason);
    if (watch.restart_at) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(*watch.restart_at - watch.now());
        line += " \u00B7 " +
                fill(t.restarting_in, "{s}", std::to_string(std::max<long long>(left.count(), 0)));
    } else if (watch.gave_up) {
        line += " \u00B7 " + std::string(t.gave_up);
    }
    return line;
}

Element status_card(const App& app, const Texts& t) {
    const toolkit::Color color = status_color(app);
    std::string label(app.running ? t.running : t.stopped);
    if (app.running) {
        label += " \u00B7 ";
        label += reported_connected(app) ? t.connected : t.connecting;
    }
    // The dot says with its colour what the label says in words.
    toolkit::Text dot = text(app.running ? "\u25CF" : "\u25CB", SIZE_STATUS, color);
    dot.accessible_name = label;
    Row<Message> row{
        .children = {std::move(dot), text(label, SIZE_STATUS, color)},
        .spacing = 6,
        .align_y = Align::Center,
    };
    const auto& version = app.running ? app.running_version : app.installed_version;
    if (version) row.children.push_back(text("v" + *version, SIZE_LABEL, MUTED));
    Column<Message> column{.children = {std::move(row)}, .spacing = 4};
    if (const std::string ended = end_text(app, t); !ended.empty()) {
        // An agent's line can be long; cut at the card's edge, it keeps the layout's height.
        auto add_line = [&column](std::string content, toolkit::Color color) {
            toolkit::Text line = text(std::move(content), SIZE_LABEL, color);
            line.width = Length::fill();
            line.one_line = true;
            column.children.push_back(std::move(line));
        };
        add_line(ended, DANGER);
        if (!app.supervision.end->last_error_line.empty())
            add_line(app.supervision.end->last_error_line, MUTED);
    }
    if (const auto& back = app.supervision.rolled_back) {
        toolkit::Text notice =
            text(fill(fill(t.rolled_back, "{new}", back->version), "{old}", back->previous),
                 SIZE_LABEL, MUTED);
        notice.width = Length::fill();
        notice.one_line = true;
        column.children.push_back(std::move(notice));
    }
    return Container<Message>{.child = std::move(column),
                              .padding = Padding::all(16),
                              .width = Length::fill(),
                              .style = card_style()};
}

// Start and Stop exclude each other and come first, so the check button sits at index 1, or at
// index 0 when a mandatory update hides Start. A running agent keeps its Stop button even then.
Element button_row(const App& app, const Texts& t) {
    Row<Message> row{.spacing = 8};
    if (app.running) {
        row.children.push_back(Button<Message>{.label = text(t.stop, std::nullopt, WHITE),
                                               .padding = Padding::vh(6, 24),
                                               .style = danger_button_style(),
                                               .on_press = Message::Stop{}});
    } else if (!update_is_mandatory(app)) {
        // Under a mandatory update the agent may not run until the new version is installed.
        row.children.push_back(primary_button(t.start, Message::Start{}));
    }
    row.children.push_back(check_updates_button(t));
    return row;
}

// Call only when version_mismatch holds, since running_version is dereferenced untested.
// status_form is reached only with an installed_version, so the fallbacks for it are not used on
// that path.
Element restart_banner(const App& app, const Texts& t) {
    const std::string notice = fill(fill(t.restart_notice, "{old}", *app.running_version), "{new}",
                                    app.installed_version.value_or(""));
    Column<Message> column{
        .children = {Row<Message>{.children = {text("\u2191", std::nullopt, SUCCESS),
                                               text(notice, SIZE_LABEL, MUTED)},
                                  .spacing = 6},
                     primary_button(fill(t.restart_to, "{v}", app.installed_version.value_or("")),
                                    Message::Restart{})},
        .spacing = 8,
    };
    return Container<Message>{.child = std::move(column),
                              .padding = Padding::all(12),
                              .width = Length::fill(),
                              .style = restart_banner_style()};
}

Element update_banner(const App& app, const Texts& t) {
    const bool mandatory = update_is_mandatory(app);
    const toolkit::Color heading_color = mandatory ? DANGER : SUCCESS;
    Column<Message> column{
        .children = {Row<Message>{
            .children = {text(mandatory ? "\u26A0" : "\u2191", std::nullopt, heading_color),
                         text(mandatory ? t.update_required : t.update_available, std::nullopt,
                              heading_color)},
            .spacing = 6}},
        .spacing = 4,
    };
    if (app.latest_version) {
        column.children.push_back(
            text(fill(t.version_line, "{v}", *app.latest_version), SIZE_LABEL, MUTED));
    }
    column.children.push_back(primary_button(t.download_update, Message::Download{}));
    return Container<Message>{
        .child = std::move(column),
        .padding = Padding::all(12),
        .width = Length::fill(),
        .style = mandatory ? banner_style(ERROR_BG, ERROR_BORDER)
                           : banner_style(SUCCESS_BG, SUCCESS_BORDER),
    };
}

// Both banners can show at once, restart above update: for example 1.2 runs, 1.3 is installed and
// a further update is pending.
Element status_form(const App& app, const Texts& t) {
    Column<Message> column{.children = {status_card(app, t), button_row(app, t)}, .spacing = 16};
    if (version_mismatch(app)) column.children.push_back(restart_banner(app, t));
    if (offers_download(app)) column.children.push_back(update_banner(app, t));
    return centered(std::move(column));
}

}  // namespace

Element main_screen(const App& app) {
    const Texts& t = texts(app.lang);
    return app.installed_version ? status_form(app, t) : welcome_form(app, t);
}

}  // namespace skyloom
