#pragma once

// Own styles as Qt style sheets. An own style looks the same in every interaction state, so
// each sheet gives the hover, pressed, focus and disabled states exactly the base rule; a
// widget without an own style gets no sheet and keeps the default look and its feedback.

#include <QString>
#include <QStringList>

#include "desktop/toolkit/widget.hpp"

namespace toolkit::qt {

QString css_color(Color color);

QString button_sheet(const ButtonStyle& style, Color text, Padding padding);
QString text_field_sheet(const TextFieldStyle& style);
// `name` is the container's unique object name, so the rule reaches neither nested containers
// nor labels (QLabel is a QFrame too).
QString container_sheet(const ContainerStyle& style, const QString& name);

}  // namespace toolkit::qt
