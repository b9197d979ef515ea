#pragma once

// The non-generic heart of the Qt backend: owns the window, the widgets that show the current
// tree and the subscription timer. It reports what the user did as UiEvents and knows nothing
// of the application's messages.

#include <chrono>
#include <functional>
#include <memory>

#include "desktop/toolkit/qt/qt_wire.hpp"

class QWidget;
class QTimer;

namespace toolkit::qt {

class Surface {
  public:
    using EventSink = std::function<void(const UiEvent&)>;
    using TickSink = std::function<void()>;

    Surface(EventSink on_event, TickSink on_tick);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // The top-level window the tree is shown in.
    QWidget& window();
    // Makes the widgets show `tree`, reusing every widget whose position and kind are unchanged.
    void show_tree(const WireElement& tree);
    // Runs the timer with this period; the running timer is kept (not restarted) when the period
    // is the one it already has. A period of zero or less stops it.
    void set_period(std::chrono::milliseconds period);
    const QTimer& timer() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Puts exactly `text` on the system clipboard.
void write_clipboard(const std::string& text);

}  // namespace toolkit::qt
