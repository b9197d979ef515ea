/*
 * Queues a callback after a widget's first paint event or after a time limit, whichever comes
 * first. A helper object owned by the widget waits for both, and either one leads to the same
 * function, which queues the callback and retires the helper.
 */
#include "desktop/toolkit/qt/qt_first_frame.hpp"

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <utility>

namespace toolkit::qt {
namespace {

// Sees the widget's first paint event, then lets the event loop finish that frame before
// running the deferred work.
class FirstFrame : public QObject {
  public:
    FirstFrame(QWidget& widget, std::function<void()> then, std::chrono::milliseconds latest)
        : QObject(&widget), widget_(widget), then_(std::move(then)) {
        widget.installEventFilter(this);
        QTimer::singleShot(latest, this, [this] { fire(); });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &widget_ && event->type() == QEvent::Paint) fire();
        return false;
    }

  private:
    void fire() {
        if (fired_) return;
        fired_ = true;
        widget_.removeEventFilter(this);
        // The widget is the context here: with this object as context, the deletion requested next
        // could cancel the callback. If the widget dies first, the callback is dropped.
        QTimer::singleShot(0, &widget_, std::move(then_));
        deleteLater();
    }

    QWidget& widget_;
    std::function<void()> then_;
    bool fired_ = false;
};

}  // namespace

void after_first_frame(QWidget& widget, std::function<void()> then,
                       std::chrono::milliseconds latest) {
    new FirstFrame(widget, std::move(then), latest);
}

}  // namespace toolkit::qt
