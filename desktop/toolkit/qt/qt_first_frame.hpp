#pragma once

// Work that can wait for the first frame: it does not delay what the user sees first.

#include <chrono>
#include <functional>

class QWidget;

namespace toolkit::qt {

// Runs `then` once `widget` has painted its first frame, or after `latest` should it never paint
// (started minimised, or hidden, say).
void after_first_frame(QWidget& widget, std::function<void()> then,
                       std::chrono::milliseconds latest = std::chrono::seconds(2));

}  // namespace toolkit::qt
