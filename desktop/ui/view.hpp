#pragma once

// The whole window as a pure function of App: the frame shared by every screen, and the two
// building functions the screens share.

#include <optional>
#include <string_view>

#include "desktop/app/app.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/toolkit/widget.hpp"

namespace skyloom {

using Element = toolkit::Element<Message>;

Element view(const App& app);

// A text of the given size and colour; none keeps the default size or the theme's colour.
toolkit::Text text(std::string_view content, std::optional<float> size = std::nullopt,
                   std::optional<toolkit::Color> color = std::nullopt);

// An empty box of a fixed height.
toolkit::Space vspace(float height);

// A filled button in the accent colour with a white label of the default size.
toolkit::Button<Message> primary_button(std::string_view label, Message on_press);

// Fills the body and places the column horizontally centred, at the top.
toolkit::Container<Message> centered(toolkit::Column<Message> column);

}  // namespace skyloom
