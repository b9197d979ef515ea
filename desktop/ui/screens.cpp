#include "desktop/ui/screens.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "desktop/app/error_phase.hpp"
#include "desktop/ui/theme.hpp"
#include "launcher/data/config.hpp"

namespace skyloom {
namespace {

using toolkit::Align;
using toolkit::Button;
using toolkit::Column;
using toolkit::Container;
using toolkit::Length;
using toolkit::Padding;
using toolkit::Row;
using toolkit::TextField;

// A named function because on_input is a plain function pointer: a lambda with captures would not
// convert to it. The same pointer each time also keeps unchanged trees equal.
Message server_url_changed(std::string typed) {
    return Message::ServerUrlChanged{std::move(typed)};
}

Element server_url_field(const std::string& server_url) {
    return TextField<Message>{
        .placeholder = std::string(orvo::DEFAULT_SERVER_URL),
        .value = server_url,
        .width = Length::fixed(320),
        .padding = Padding::vh(8, 12),
        .on_input = server_url_changed,
        .on_submit = Message::ConfirmServer{},
        .takes_focus = true,
    };
}

Element server_url_panel(const Texts& t, const std::string& server_url) {
    // An address with no place to break (or a long one) is cut at the box's edge: wrapped, it
    // would make the window taller than it is.
    toolkit::Text address = text(server_url, SIZE_BODY, MUTED);
    // Fill gives the address the width that the Edit button leaves over. The panel is 320 wide,
    // like the field that replaces it during editing.
    address.width = Length::fill();
    address.one_line = true;
    Row<Message> row{
        .children = {std::move(address), Button<Message>{.label = text(t.edit, SIZE_LABEL, ACCENT),
                                                         .padding = Padding::vh(4, 12),
                                                         .style = outline_button_style(),
                                                         .on_press = Message::EditServer{}}},
        .spacing = 8,
        .align_y = Align::Center,
    };
    return Container<Message>{.child = std::move(row),
                              .padding = Padding::vh(4, 8),
                              .width = Length::fixed(320),
                              .style = panel_style()};
}

// One line of status text, alone at the top of the body.
Element status_line(std::string_view line) {
    return centered({.children = {text(line, std::nullopt, MUTED)}, .spacing = 8});
}

}  // namespace

// Drops the fraction, so 0.999 gives 99. There is no cap at 100: 1.5 gives 150.
std::uint32_t download_percent(float progress) {
    // Float product, as the field is a float: 0.29f * 100 gives 29, not 28.
    const float pct = progress * 100.0f;
    if (!(pct > 0.0f)) return 0;  // negative, zero or NaN
    // The bound is 2^32, one past the largest result. Converting a float that large to uint32_t is
    // undefined, so such values, infinity included, give the maximum. A float cannot hold
    // 4294967295 exactly, hence the comparison with 2^32.
    if (pct >= 4294967296.0f) return 4294967295u;
    return static_cast<std::uint32_t>(pct);
}

Element setup_screen(const Texts& t, const std::string& server_url, bool editing_server) {
    toolkit::Text label = text(t.server_url_label, SIZE_LABEL, MUTED);
    // The label must stay directly before the field in the column. server_url_field sets no
    // accessible_name and relies on this label, so a spacer between the two would leave it unnamed
    // to a screen reader.
    label.labels_next = true;
    return centered({
        .children = {text(t.title, SIZE_SETUP_TITLE, ACCENT), vspace(4),
                     text(t.setup_prompt, SIZE_BODY, MUTED), vspace(20), std::move(label),
                     editing_server ? server_url_field(server_url)
                                    : server_url_panel(t, server_url),
                     vspace(8), primary_button(t.connect, Message::ConfirmServer{})},
        .spacing = 6,
        .align_x = Align::Center,
    });
}

Element checking_screen(const Texts& t) {
    return status_line(t.checking);
}

Element downloading_screen(const Texts& t, float progress,
                           const std::optional<std::string>& latest_version) {
    // NaN would leave the bar undefined; an unknown progress shows as empty.
    const float value = std::isnan(progress) ? 0.0f : std::clamp(progress, 0.0f, 1.0f);
    // Serves as both the visible text and the bar's accessible name, so the two agree. It is built
    // from the raw progress, since download_percent deals with NaN and negative values itself.
    const std::string line =
        fill(t.downloading, "{pct}", std::to_string(download_percent(progress)));
    Column<Message> column{
        .children = {text(line, std::nullopt, MUTED),
                     toolkit::ProgressBar{
                         .min = 0, .max = 1, .value = value, .accessible_name = line}},
        .spacing = 8,
        .align_x = Align::Center,
    };
    if (latest_version) {
        column.children.push_back(
            text(fill(t.version_line, "{v}", *latest_version), SIZE_LABEL, MUTED));
    }
    return centered(std::move(column));
}

Element ready_to_pair_screen(const Texts& t) {
    return centered({
        .children = {text(t.ready_to_pair, SIZE_HEADING), vspace(4),
                     text(t.pair_prompt, SIZE_BODY, MUTED), vspace(20),
                     primary_button(t.pair_button, Message::Pair{})},
        .spacing = 6,
        .align_x = Align::Center,
    });
}

Element pairing_screen(const Texts& t, const std::optional<std::string>& url, bool browser_failed) {
    if (!url) return status_line(t.pair_connecting);
    Row<Message> address_row{
        .children = {TextField<Message>{.value = *url,
                                        .size = SIZE_SMALL,
                                        .width = Length::fixed(300),
                                        .padding = Padding::vh(4, 6),
                                        .style = url_field_style(),
                                        .accessible_name = std::string(t.pairing_address)},
                     Button<Message>{.label = text(t.copy, SIZE_LINK, ACCENT),
                                     .padding = Padding::vh(2, 8),
                                     .style = link_button_style(),
                                     .on_press = Message::CopyPairingUrl{*url}}},
        .spacing = 8,
        .align_y = Align::Center,
    };
    Column<Message> column{
        .children = {text(t.confirm_in_browser, SIZE_SUBHEADING), vspace(4),
                     text(t.pair_instructions, SIZE_LABEL, MUTED), vspace(16),
                     primary_button(t.open_pairing_page, Message::OpenPairingPage{*url})},
        .spacing = 4,
        .align_x = Align::Center,
    };
    // In the space above the address, which it points to.
    if (browser_failed) {
        column.children.push_back(vspace(4));
        column.children.push_back(text(t.no_browser, SIZE_LABEL, DANGER));
    } else {
        column.children.push_back(vspace(12));
    }
    column.children.push_back(std::move(address_row));
    column.children.push_back(vspace(12));
    column.children.push_back(text(t.waiting_confirmation, SIZE_LABEL, MUTED));
    return centered(std::move(column));
}

// The field shows the result of shown_text, while CopyError carries the message exactly as passed
// in. Retry has no message of its own: it sends CheckUpdates, like the check button of the main
// screen.
Element error_screen(const Texts& t, const std::string& message, bool offer_continue) {
    Row<Message> heading{
        .children = {text("\u26A0", SIZE_SUBHEADING, DANGER),
                     text(t.error_title, SIZE_BODY, DANGER)},
        .spacing = 8,
        .align_y = Align::Center,
    };
    Row<Message> buttons{
        .children = {Button<Message>{.label = text(t.copy, SIZE_LABEL, ACCENT),
                                     .padding = Padding::vh(4, 12),
                                     .style = outline_button_style(),
                                     .on_press = Message::CopyError{message}},
                     Button<Message>{.label = text(t.retry, SIZE_LABEL),
                                     .padding = Padding::vh(4, 16),
                                     .on_press = Message::CheckUpdates{}}},
        .spacing = 8,
    };
    // Appended last, so Copy and Retry stay at index 0 and 1 whether or not this button is
    // offered.
    if (offer_continue) {
        buttons.children.push_back(Button<Message>{.label = text(t.continue_offline, SIZE_LABEL),
                                                   .padding = Padding::vh(4, 16),
                                                   .on_press = Message::ContinueOffline{}});
    }
    // Spacing is 0 here, so the gaps between the parts come from the vspace items alone.
    return Column<Message>{
        .children = {vspace(20), std::move(heading), vspace(6),
                     TextField<Message>{.value = shown_text(message),
                                        .size = SIZE_BODY,
                                        .width = Length::fill(),
                                        .padding = Padding::vh(6, 8),
                                        .style = error_field_style(),
                                        .accessible_name = std::string(t.error_title)},
                     vspace(8), std::move(buttons)},
        .spacing = 0,
    };
}

}  // namespace skyloom
