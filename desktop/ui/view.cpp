/*
 * Turns App into a tree of toolkit elements: view stacks header, body and footer, and screen
 * chooses the body's content from the current phase. The texts are looked up once from app.lang
 * and passed down, except to main_screen, which gets App alone. App is only read here; a choice in
 * the language picker or a button press is expressed as a Message.
 */
#include "desktop/ui/view.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "desktop/texts/texts.hpp"
#include "desktop/ui/main_screen.hpp"
#include "desktop/ui/screens.hpp"
#include "desktop/ui/theme.hpp"

namespace skyloom {
namespace {

using toolkit::Align;
using toolkit::Length;
using toolkit::Padding;

// Inverse of the cast in language_picker: index 1 gives Zh, and any other index falls back to En.
Message lang_selected(std::size_t index) {
    return Message::LangSelected{index == 1 ? Lang::Zh : Lang::En};
}

// The options' order must match both Lang's numeric values, since the cast of lang is the selected
// index, and lang_selected. A new language has to be added in all three places.
Element language_picker(const Texts& t, Lang lang) {
    return toolkit::PickList<Message>{
        .options = {std::string(display_name(Lang::En)), std::string(display_name(Lang::Zh))},
        .selected = static_cast<std::size_t>(lang),
        .text_size = SIZE_LABEL,
        .padding = Padding::vh(4, 8),
        .accessible_name = std::string(t.language),
        .on_select = lang_selected,
    };
}

Element header(const Texts& t, Lang lang) {
    toolkit::Row<Message> row{
        .children = {text(t.title, SIZE_HEADER_TITLE, ACCENT),
                     toolkit::Space{.width = Length::fill()}, language_picker(t, lang)},
        .spacing = 8,
        .align_y = Align::Center,
    };
    return toolkit::Container<Message>{.child = std::move(row), .padding = Padding::vh(12, 16)};
}

// With "1.0.0" installed, the label ends in " · orvo-cli v1.0.0"; with none, it stops after the
// desktop version.
std::string footer_label(const std::optional<std::string>& installed_version) {
    std::string label = "desktop v" + std::string(APP_VERSION);
    if (installed_version) label += " \u00B7 orvo-cli v" + *installed_version;
    return label;
}

Element footer(const std::optional<std::string>& installed_version) {
    return toolkit::Container<Message>{
        .child = text(footer_label(installed_version), SIZE_SMALL, MUTED),
        .padding = Padding::vh(6, 16),
    };
}

// Phases without a branch of their own end at main_screen, so a newly added phase shows the main
// screen until it is handled here.
Element screen(const App& app, const Texts& t) {
    const Phase& phase = app.phase;
    if (phase.is<Phase::Setup>()) return setup_screen(t, app.server_url, app.editing_server);
    if (phase.is<Phase::Checking>()) return checking_screen(t);
    if (phase.is<Phase::Downloading>()) {
        return downloading_screen(t, app.download_progress, app.latest_version);
    }
    if (phase.is<Phase::ReadyToPair>()) return ready_to_pair_screen(t);
    if (const auto* pairing = phase.get_if<Phase::Pairing>())
        return pairing_screen(t, pairing->url, pairing->browser_failed);
    if (const auto* error = phase.get_if<Phase::Error>()) {
        // Continuing is offered only if the update check failed while a version is already
        // installed to go on with.
        const bool offer_continue = error->from_update_check && app.installed_version;
        return error_screen(t, error->message, offer_continue);
    }
    return main_screen(app);
}

// Filling the height keeps the footer at the window's bottom however short the screen is.
Element body(const App& app, const Texts& t) {
    return toolkit::Container<Message>{
        .child = screen(app, t),
        .padding = Padding::vh(16, 24),
        .width = Length::fill(),
        .height = Length::fill(),
    };
}

}  // namespace

toolkit::Text text(std::string_view content, std::optional<float> size,
                   std::optional<toolkit::Color> color) {
    // Copies the characters, so the caller's view need not outlive the element.
    return {.content = std::string(content), .size = size, .color = color};
}

toolkit::Space vspace(float height) {
    return {.height = Length::fixed(height)};
}

toolkit::Button<Message> primary_button(std::string_view label, Message on_press) {
    return {
        .label = text(label, std::nullopt, WHITE),
        .padding = Padding::vh(6, 24),
        .style = primary_button_style(),
        .on_press = std::move(on_press),
    };
}

toolkit::Container<Message> centered(toolkit::Column<Message> column) {
    return {
        .child = std::move(column),
        .width = Length::fill(),
        .height = Length::fill(),
        .align_x = Align::Center,
        .align_y = Align::Start,
    };
}

Element view(const App& app) {
    const Texts& t = texts(app.lang);
    return toolkit::Column<Message>{
        .children = {header(t, app.lang), toolkit::Rule{}, body(app, t), toolkit::Rule{},
                     footer(app.installed_version)},
        .spacing = 0,
    };
}

}  // namespace skyloom
