/*
 * Builds the toolkit style values for buttons, text fields, panels and banners out of the palette
 * constants. Each function returns a fresh value and depends on nothing but its arguments, so
 * calls may come in any order; members not named in an initializer keep the toolkit's defaults.
 */
#include "desktop/ui/theme.hpp"

namespace skyloom {

using toolkit::ButtonStyle;
using toolkit::ContainerStyle;
using toolkit::TextFieldStyle;
using toolkit::TRANSPARENT;

ButtonStyle primary_button_style() {
    return {.background = ACCENT, .text_color = WHITE, .border_radius = 6};
}

ButtonStyle danger_button_style() {
    return {.background = DANGER, .text_color = WHITE, .border_radius = 6};
}

// With no background of its own, the button is marked out by its border alone, drawn in the colour
// of its label.
ButtonStyle outline_button_style() {
    return {.background = std::nullopt,
            .text_color = ACCENT,
            .border_color = ACCENT,
            .border_width = 1,
            .border_radius = 6};
}

ButtonStyle link_button_style() {
    return {.background = std::nullopt, .text_color = ACCENT, .border_radius = 0};
}

TextFieldStyle error_field_style() {
    return {.background = ERROR_BG,
            .border_color = ERROR_BORDER,
            .border_width = 1,
            .border_radius = 6,
            .icon = DANGER,
            .placeholder = DANGER,
            .value = DANGER,
            .selection = ACCENT};
}

// Same corner radius as the error field, but with a zero-width, transparent border.
TextFieldStyle url_field_style() {
    return {.background = PANEL_BG,
            .border_color = TRANSPARENT,
            .border_width = 0,
            .border_radius = 6,
            .icon = MUTED,
            .placeholder = MUTED,
            .value = MUTED,
            .selection = ACCENT};
}

ContainerStyle panel_style() {
    return {.background = PANEL_BG, .border_radius = 6};
}

ContainerStyle card_style() {
    return {.background = PANEL_BG, .border_radius = 8};
}

// Goes through banner_style() so that its border width and corner radius stay equal to those of
// the other banners.
ContainerStyle restart_banner_style() {
    return banner_style(SUCCESS_BG, SUCCESS_BORDER);
}

ContainerStyle banner_style(Color fill, Color border) {
    return {.background = fill, .border_color = border, .border_width = 1, .border_radius = 8};
}

}  // namespace skyloom
