#pragma once

// The palette, the type scale and the program's own styles. A style here is a plain value with
// no interaction states: an own-styled control looks the same idle, hovered, pressed or focused.

#include "desktop/toolkit/widget.hpp"

namespace skyloom {

using toolkit::Color;

inline constexpr Color ACCENT = Color::rgb8(0xD4, 0x71, 0x3B);
inline constexpr Color DANGER = Color::rgb8(0xCC, 0x44, 0x44);
inline constexpr Color MUTED = Color::rgb8(0x88, 0x88, 0x88);
inline constexpr Color SUCCESS = Color::rgb8(0x2A, 0x7D, 0x3F);
inline constexpr Color WHITE = Color::rgb8(0xFF, 0xFF, 0xFF);
inline constexpr Color PANEL_BG = Color::rgb8(0xF2, 0xF0, 0xED);
inline constexpr Color ERROR_BG = Color::rgb8(0xFF, 0xF0, 0xF0);
inline constexpr Color ERROR_BORDER = Color::rgb8(0xEE, 0xCC, 0xCC);
inline constexpr Color SUCCESS_BG = Color::rgb8(0xF0, 0xF8, 0xF0);
inline constexpr Color SUCCESS_BORDER = Color::rgb8(0xCC, 0xEE, 0xCC);

// Type scale in logical pixels. A text with no size takes the default size (16).
inline constexpr float SIZE_SETUP_TITLE = 24;
inline constexpr float SIZE_HEADER_TITLE = 20;
inline constexpr float SIZE_HEADING = 18;
inline constexpr float SIZE_SUBHEADING = 16;
inline constexpr float SIZE_STATUS = 14;
inline constexpr float SIZE_BODY = 13;
inline constexpr float SIZE_LABEL = 12;
inline constexpr float SIZE_SMALL = 11;
inline constexpr float SIZE_LINK = 10;

toolkit::ButtonStyle primary_button_style();
toolkit::ButtonStyle danger_button_style();
toolkit::ButtonStyle outline_button_style();
toolkit::ButtonStyle link_button_style();

toolkit::TextFieldStyle error_field_style();
toolkit::TextFieldStyle url_field_style();

toolkit::ContainerStyle panel_style();
toolkit::ContainerStyle card_style();
toolkit::ContainerStyle restart_banner_style();
// The update banner's look is chosen at render time from the kind of update.
toolkit::ContainerStyle banner_style(Color fill, Color border);

}  // namespace skyloom
