/*
 * Pins the theme's named colours and the button, field and container styles built from them. The
 * palette test compares the colours with literal float components; the later tests then use the
 * colour names as expected values. A changed shade therefore fails in the palette test, while a
 * style that picks the wrong colour fails in its own. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "desktop/ui/theme.hpp"

namespace skyloom {
namespace {

TEST(Theme, PaletteMatchesTheHexValuesAsFloats) {
    struct Case {
        toolkit::Color color;
        float r, g, b;
    };
    // Each component is a hex byte divided by 255. For DANGER, 204 / 255 gives 0.8 and 68 / 255
    // gives 0.26666668. The literals carry enough digits to name one float, because EXPECT_EQ adds
    // no tolerance of its own.
    const Case cases[] = {
        {ACCENT, 0.83137256f, 0.44313726f, 0.23137255f},
        {DANGER, 0.8f, 0.26666668f, 0.26666668f},
        {MUTED, 0.53333336f, 0.53333336f, 0.53333336f},
        {SUCCESS, 0.16470589f, 0.49019608f, 0.24705882f},
        {WHITE, 1.0f, 1.0f, 1.0f},
        {PANEL_BG, 0.9490196f, 0.9411765f, 0.92941177f},
        {ERROR_BG, 1.0f, 0.9411765f, 0.9411765f},
        {ERROR_BORDER, 0.93333334f, 0.8f, 0.8f},
        {SUCCESS_BG, 0.9411765f, 0.972549f, 0.9411765f},
        {SUCCESS_BORDER, 0.8f, 0.93333334f, 0.8f},
    };
    for (const Case& c : cases) {
        // The table leaves out the fourth component because it must be 1 for every colour listed.
        EXPECT_EQ(c.color, (toolkit::Color{c.r, c.g, c.b, 1.0f}));
    }
}

TEST(Theme, ButtonStylesFillOrOutline) {
    EXPECT_EQ(
        primary_button_style(),
        (toolkit::ButtonStyle{.background = ACCENT, .text_color = WHITE, .border_radius = 6}));
    EXPECT_EQ(danger_button_style().background, DANGER);
    // Outline and link buttons draw no background at all, not a transparent one.
    EXPECT_EQ(outline_button_style(), (toolkit::ButtonStyle{.background = std::nullopt,
                                                            .text_color = ACCENT,
                                                            .border_color = ACCENT,
                                                            .border_width = 1,
                                                            .border_radius = 6}));
    // Members not named in the initialiser keep the struct's defaults, so this expects a link
    // button to differ from a default style by its text colour alone.
    EXPECT_EQ(link_button_style(), (toolkit::ButtonStyle{.text_color = ACCENT}));
}

TEST(Theme, FieldAndContainerStyles) {
    EXPECT_EQ(error_field_style(), (toolkit::TextFieldStyle{.background = ERROR_BG,
                                                            .border_color = ERROR_BORDER,
                                                            .border_width = 1,
                                                            .border_radius = 6,
                                                            .icon = DANGER,
                                                            .placeholder = DANGER,
                                                            .value = DANGER,
                                                            .selection = ACCENT}));
    // Only these three members are fixed for the address field; the error field above is compared
    // as a whole.
    const auto url = url_field_style();
    EXPECT_EQ(url.background, PANEL_BG);
    EXPECT_EQ(url.border_width, 0);
    EXPECT_EQ(url.value, MUTED);

    // No container style sets a text colour; the card has no border, every banner has one.
    EXPECT_EQ(panel_style(), (toolkit::ContainerStyle{.background = PANEL_BG, .border_radius = 6}));
    EXPECT_EQ(card_style(), (toolkit::ContainerStyle{.background = PANEL_BG, .border_radius = 8}));
    EXPECT_EQ(restart_banner_style(), (toolkit::ContainerStyle{.background = SUCCESS_BG,
                                                               .border_color = SUCCESS_BORDER,
                                                               .border_width = 1,
                                                               .border_radius = 8}));
    // The background comes first and the border second. Both arguments are colours, so swapped
    // ones would compile and only a comparison like this would show it.
    EXPECT_EQ(banner_style(ERROR_BG, ERROR_BORDER),
              (toolkit::ContainerStyle{.background = ERROR_BG,
                                       .border_color = ERROR_BORDER,
                                       .border_width = 1,
                                       .border_radius = 8}));
}

}  // namespace
}  // namespace skyloom
