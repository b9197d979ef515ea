/*
 * Turns the toolkit's style structs into Qt style sheet text for buttons, text fields and
 * containers. Colours pass through css_color and lengths through px, which bound the numbers
 * before they reach the sheet. Buttons and fields write one body twice, at rest and with focus,
 * and trade border width against padding so that the focus frame need not move the content. No
 * state is kept between calls.
 */
#include "desktop/toolkit/qt/qt_style.hpp"

#include <algorithm>
#include <cmath>

namespace toolkit::qt {
namespace {

// NaN and infinities become 0 first, because std::clamp would let NaN through to lround. Other
// values are clamped and rounded: 0.5 gives 127.5, then 128.
int channel(float value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

QString px(float value) {
    if (!std::isfinite(value) || value < 0) value = 0;
    return QString::number(static_cast<double>(value)) + QStringLiteral("px");
}

QString border(Color color, float width, float radius) {
    return QStringLiteral("border: %1 solid %2; border-radius: %3;")
        .arg(px(width), css_color(color), px(radius));
}

// The same declarations for the base rule and every state, so no state can change the look.
QString all_states(const QString& selector, const QStringList& states, const QString& body) {
    QStringList selectors{selector};
    for (const QString& state : states) selectors << selector + state;
    return selectors.join(QStringLiteral(", ")) + QStringLiteral(" { ") + body +
           QStringLiteral(" }");
}

}  // namespace

QString css_color(Color c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(channel(c.r))
        .arg(channel(c.g))
        .arg(channel(c.b))
        .arg(channel(c.a));
}

QString button_sheet(const ButtonStyle& style, Color text, Padding padding) {
    // No fill means nothing is drawn behind the label; "outline: none" drops Qt's own dotted
    // focus rectangle, as the focus frame below takes its place.
    const QString background =
        style.background ? css_color(*style.background) : QStringLiteral("transparent");
    const auto body = [&](Color border_color, float border_width) {
        // What the border gains, the padding loses. If the border is 1, the focus frame 2 and the
        // padding 8, a focused side takes 2 + 7, the same 9 as 1 + 8 at rest. When the padding is
        // smaller than the gain, px turns the negative result into 0 and the button grows.
        const float gives_way = std::max(0.0f, border_width - style.border_width);
        return QStringLiteral("background: %1; color: %2; %3 padding: %4 %5 %6 %7; outline: none;")
            .arg(background, css_color(text),
                 border(border_color, border_width, style.border_radius),
                 px(padding.top - gives_way), px(padding.right - gives_way),
                 px(padding.bottom - gives_way), px(padding.left - gives_way));
    };
    const float focus_width = std::max(style.border_width, FOCUS_FRAME_WIDTH);
    // A hovered button with focus matches both rules. Between selectors of equal specificity Qt
    // takes the later one, so the focus rule must stay second.
    return all_states(QStringLiteral("QPushButton"),
                      {":hover", ":pressed", ":disabled", ":checked", ":default", ":hover:pressed"},
                      body(style.border_color, style.border_width)) +
           QStringLiteral(" ") +
           all_states(QStringLiteral("QPushButton:focus"), {":hover", ":pressed", ":hover:pressed"},
                      body(style.focus_color, focus_width));
}

QString text_field_sheet(const TextFieldStyle& style) {
    // The frame is as wide with the focus as without; without it the extra width is padding.
    const float focus_width = std::max(style.border_width, FOCUS_FRAME_WIDTH);
    // With a border of 1 and a focus frame of 2, the padding is 1px at rest and 0px in focus. The
    // style's own padding is applied elsewhere, as text margins in sync_field_look.
    const auto body = [&](Color border_color, float border_width) {
        return QStringLiteral(
                   "background: %1; color: %2; %3 padding: %5; selection-background-color: %4; "
                   "selection-color: %2;")
            .arg(css_color(style.background), css_color(style.value),
                 border(border_color, border_width, style.border_radius),
                 css_color(style.selection), px(focus_width - border_width));
    };
    return all_states(QStringLiteral("QLineEdit"), {":hover", ":read-only", ":disabled"},
                      body(style.border_color, style.border_width)) +
           QStringLiteral(" ") +
           all_states(QStringLiteral("QLineEdit:focus"), {":hover", ":read-only"},
                      body(style.focus_color, focus_width));
}

QString container_sheet(const ContainerStyle& style, const QString& name) {
    const QString selector = QStringLiteral("QFrame#") + name;
    const QString background =
        style.background ? css_color(*style.background) : QStringLiteral("transparent");
    QString sheet = selector + QStringLiteral(" { background: %1; %2 }")
                                   .arg(background, border(style.border_color, style.border_width,
                                                           style.border_radius));
    // The descendant selector matches labels at any depth below the frame, including those in
    // nested containers.
    if (style.text_color) {
        // A label's own colour is its own sheet, which Qt prefers to any ancestor's.
        sheet +=
            QStringLiteral(" %1 QLabel { color: %2; }").arg(selector, css_color(*style.text_color));
    }
    return sheet;
}

}  // namespace toolkit::qt
