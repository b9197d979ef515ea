/*
 * Shows a wire tree in one top-level window and passes user events and timer ticks to two
 * callbacks. Both kinds of input go through a single queue in deliver, so a callback is not
 * entered again while another is running. A callback may call show_tree, which reconciles the
 * mounted widgets with the new tree, then seats and aligns the root and refits the window's
 * minimum size.
 */
#include "desktop/toolkit/qt/qt_surface.hpp"

#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <climits>
#include <deque>
#include <variant>

#include "desktop/toolkit/qt/qt_layout.hpp"
#include "desktop/toolkit/qt/qt_reconcile.hpp"
#include "desktop/toolkit/qt/qt_settings.hpp"

namespace toolkit::qt {
namespace {

struct Tick {};
using Input = std::variant<UiEvent, Tick>;

}  // namespace

struct Surface::Impl {
    Impl(EventSink on_event, TickSink on_tick)
        : on_event(std::move(on_event)), on_tick(std::move(on_tick)) {
        layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        QObject::connect(&timer, &QTimer::timeout, &window, [this] { deliver(Tick{}); });
    }

    // Handling one input re-renders, and a re-render can make widgets emit again (a combo box
    // whose items change, a window that relayouts); such inputs wait for the one in hand.
    void deliver(Input input) {
        pending.push_back(std::move(input));
        // A nested call only queues its input; the outer call's loop picks it up, in arrival
        // order, once the current callback has returned.
        if (busy) return;
        busy = true;
        while (!pending.empty()) {
            Input next = std::move(pending.front());
            pending.pop_front();
            if (auto* event = std::get_if<UiEvent>(&next)) {
                on_event(*event);
            } else {
                on_tick();
            }
        }
        busy = false;
    }

    void show_tree(const WireElement& tree) {
        Sink sink = [this](UiEvent event) { deliver(std::move(event)); };
        QWidget* displaced = reconcile(root, tree, Path{}, &window, sink);
        // The first tree has to be inserted even if nothing was displaced. A newly inserted root
        // has no alignment in the layout yet, so placed is cleared to make the step below set it.
        if (displaced || !seated) {
            if (displaced) {
                layout->removeWidget(displaced);
                dispose(displaced);
            }
            insert_widget(*layout, -1, root.widget);
            show_with_parent(*root.widget);
            seated = true;
            root.placed = false;
        }
        const Qt::Alignment alignment = place_in_container(root.fills, Align::Start, Align::Start);
        if (!root.placed || root.placement.alignment != alignment) {
            layout->setAlignment(root.widget, alignment);
            root.placement = {alignment, 0};
            root.placed = true;
        }
        // Comes last because it measures the layout with the new content in it.
        fit_minimum_to_content(window);
    }

    QWidget window;
    QVBoxLayout* layout = nullptr;
    QTimer timer;
    Mounted root;
    bool seated = false;
    EventSink on_event;
    TickSink on_tick;
    std::deque<Input> pending;
    bool busy = false;
};

Surface::Surface(EventSink on_event, TickSink on_tick)
    : impl_(std::make_unique<Impl>(std::move(on_event), std::move(on_tick))) {}

Surface::~Surface() = default;

QWidget& Surface::window() {
    return impl_->window;
}

void Surface::show_tree(const WireElement& tree) {
    impl_->show_tree(tree);
}

void Surface::set_period(std::chrono::milliseconds period) {
    QTimer& timer = impl_->timer;
    if (period.count() <= 0) {
        timer.stop();
        return;
    }
    const int interval = period.count() > INT_MAX ? INT_MAX : static_cast<int>(period.count());
    // Restarting would begin the wait anew: with a 1000 ms period and a call every 200 ms, the
    // timer would never fire.
    if (timer.isActive() && timer.interval() == interval) return;
    timer.start(interval);
}

const QTimer& Surface::timer() const {
    return impl_->timer;
}

}  // namespace toolkit::qt
