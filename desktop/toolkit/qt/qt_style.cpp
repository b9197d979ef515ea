#include "desktop/toolkit/qt/qt_style.hpp"

#include <algorithm>
#include <cmath>

namespace toolkit::qt {
namespace {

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
    // No fill means nothing is drawn behind the label; "outline: none" drops the focus frame.
    const QString background =
        style.background ? css_color(*style.background) : QStringLiteral("transparent");
    const QString body =
        QStringLiteral("background: %1; color: %2; %3 padding: %4 %5 %6 %7; outline: none;")
            .arg(background, css_color(text),
                 border(style.border_color, style.border_width, style.border_radius),
                 px(padding.top), px(padding.right), px(padding.bottom), px(padding.left));
    return all_states(QStringLiteral("QPushButton"),
                      {":hover", ":pressed", ":focus", ":disabled", ":checked", ":default",
                       ":hover:pressed", ":focus:hover", ":focus:pressed"},
                      body);
}

QString text_field_sheet(const TextFieldStyle& style) {
    const QString body =
        QStringLiteral(
            "background: %1; color: %2; %3 selection-background-color: %4; "
            "selection-color: %2;")
            .arg(css_color(style.background), css_color(style.value),
                 border(style.border_color, style.border_width, style.border_radius),
                 css_color(style.selection));
    return all_states(QStringLiteral("QLineEdit"),
                      {":hover", ":focus", ":read-only", ":disabled", ":focus:hover"}, body);
}

QString container_sheet(const ContainerStyle& style, const QString& name) {
    const QString selector = QStringLiteral("QFrame#") + name;
    const QString background =
        style.background ? css_color(*style.background) : QStringLiteral("transparent");
    QString sheet = selector + QStringLiteral(" { background: %1; %2 }")
                                   .arg(background, border(style.border_color, style.border_width,
                                                           style.border_radius));
    if (style.text_color) {
        // A label's own colour is its own sheet, which Qt prefers to any ancestor's.
        sheet +=
            QStringLiteral(" %1 QLabel { color: %2; }").arg(selector, css_color(*style.text_color));
    }
    return sheet;
}

}  // namespace toolkit::qt
