#pragma once

// A small application for the backend tests: its own message type, a log of every message
// update received, and a view the test supplies.

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/toolkit/qt/qt_backend.hpp"

namespace qtest {

namespace tk = toolkit;

struct Msg {
    enum class Kind { Press, Input, Submit, Select, Tick };
    Kind kind = Kind::Press;
    std::string text;
    std::size_t index = 0;
    bool operator==(const Msg&) const = default;
};

inline Msg press(std::string id) {
    return {Msg::Kind::Press, std::move(id)};
}
inline Msg input(std::string text) {
    return {Msg::Kind::Input, std::move(text)};
}
inline Msg submit() {
    return {Msg::Kind::Submit};
}
inline Msg select(std::size_t index) {
    return {Msg::Kind::Select, {}, index};
}
inline Msg tick() {
    return {Msg::Kind::Tick};
}

using El = tk::Element<Msg>;

inline tk::Text text(std::string content) {
    return tk::Text{.content = std::move(content)};
}

inline tk::Button<Msg> button(std::string label, Msg message) {
    return tk::Button<Msg>{.label = text(std::move(label)), .on_press = std::move(message)};
}

struct Harness {
    std::vector<Msg> log;
    std::function<El()> view;
    std::function<tk::qt::Command(const Msg&)> react;
    std::chrono::milliseconds period{0};
    std::unique_ptr<tk::qt::Window<Msg>> window;

    // The window is shown and painted before the test looks, unless `shown` is false.
    explicit Harness(std::function<El()> v, int width = 560, int height = 320, bool shown = true)
        : view(std::move(v)) {
        window = std::make_unique<tk::qt::Window<Msg>>(tk::qt::Program<Msg>{
            .update =
                [this](Msg m) {
                    log.push_back(m);
                    return react ? react(log.back()) : tk::qt::Command{};
                },
            .view = [this] { return view(); },
            .subscription = [this] { return period; },
            .tick = tick(),
        });
        window->widget().resize(width, height);
        if (shown) show();
    }

    void show() {
        QWidget& w = window->widget();
        w.show();
        if (!QTest::qWaitForWindowExposed(&w, 5000)) ADD_FAILURE() << "window not exposed";
        settle();
    }

    QWidget& root() { return window->widget(); }

    // Lets deferred deletions, shows and relayouts happen.
    static void settle() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The visible widgets of one type, in creation order.
    template <class W>
    std::vector<W*> all() {
        std::vector<W*> out;
        for (W* w : root().findChildren<W*>()) {
            if (w->isVisible()) out.push_back(w);
        }
        return out;
    }

    // The first visible widget of type W whose text is `label`, or null.
    template <class W>
    W* with_text(const QString& label) {
        for (W* w : all<W>()) {
            if (w->text() == label) return w;
        }
        return nullptr;
    }

    // A widget's rectangle in window coordinates.
    QRect rect_of(const QWidget* w) { return QRect(w->mapTo(&root(), QPoint(0, 0)), w->size()); }
};

}  // namespace qtest
