#pragma once

// The leaf widgets: one Qt widget per kind (text, button, text field, drop-down list, progress
// bar, rule, space). `sync_leaf` sets only the properties that differ from what the widget
// showed before, so a field keeps its cursor and an open drop-down stays open.

#include <functional>

#include "desktop/toolkit/qt/qt_wire.hpp"

class QWidget;

namespace toolkit::qt {

using Report = std::function<void(Action)>;

// Resolution of the progress bar: its value range 0..1 maps onto 0..PROGRESS_STEPS.
inline constexpr int PROGRESS_STEPS = 10000;

// A new, empty widget for a leaf node whose user actions go to `report`; sync_leaf fills it.
QWidget* create_leaf(const WireElement& node, QWidget* parent, Report report);

// `before` is what the widget showed until now, null for a new widget; same kind as `now`.
void sync_leaf(QWidget& widget, const WireElement* before, const WireElement& now);

int progress_steps(const ProgressBar& bar);

}  // namespace toolkit::qt
