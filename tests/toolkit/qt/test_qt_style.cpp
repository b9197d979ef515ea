// Own styles look the same in every interaction state; widgets without one keep the default
// look and its feedback. Checked on the pixels the widgets actually draw.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>

#include "tests/toolkit/qt/qt_harness.hpp"

namespace {

using namespace qtest;

const tk::Color ACCENT = tk::Color::rgb8(0xD4, 0x71, 0x3B);
const tk::Color WHITE = tk::Color::rgb8(0xFF, 0xFF, 0xFF);
const tk::Color DANGER = tk::Color::rgb8(0xCC, 0x44, 0x44);
const tk::Color PANEL_BG = tk::Color::rgb8(0xF2, 0xF0, 0xED);
const tk::Color ERROR_BG = tk::Color::rgb8(0xFF, 0xF0, 0xF0);
const tk::Color ERROR_BORDER = tk::Color::rgb8(0xEE, 0xCC, 0xCC);

QColor q(tk::Color c) {
    return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}

QImage grab(QWidget* w) {
    return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Notes that a mouse move reached the widget.
struct MoveSeen : QObject {
    bool seen = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseMove) seen = true;
        return false;
    }
};

// The pointer is moved for real (QCursor::setPos), and on a real window system (Windows) the
// move reaches the widget a moment later, not within one pass of the event loop: wait for it. A
// widget that tracks the mouse (a push button with a hover rule) shows the hover only once a
// move inside it has arrived, not on entering alone.
void hover(QWidget* w, bool on) {
    const auto away = [w] {
        QTest::mouseMove(w->window(), QPoint(w->window()->width() - 1, w->window()->height() - 1));
    };
    // First away from it, so that the move onto it is a move: under Wine, after another
    // program's window had taken a click and closed, the first move onto the button reached
    // nothing until the pointer had moved elsewhere.
    if (on) away();
    MoveSeen moves;
    w->installEventFilter(&moves);
    if (on) {
        QTest::mouseMove(w, QPoint(w->width() / 2, w->height() / 2));
    } else {
        away();
    }
    const bool arrived = QTest::qWaitFor(
        [&] { return w->underMouse() == on && (!on || !w->hasMouseTracking() || moves.seen); },
        5000);
    EXPECT_TRUE(arrived) << "the pointer did not " << (on ? "reach" : "leave") << " the widget";
    w->removeEventFilter(&moves);
    QApplication::processEvents();
}

struct Looks {
    QImage idle, hovered, pressed, focused;
};

Looks looks_of(QPushButton* b) {
    Looks looks;
    looks.idle = grab(b);
    hover(b, true);
    looks.hovered = grab(b);
    b->setDown(true);
    looks.pressed = grab(b);
    b->setDown(false);
    hover(b, false);
    b->setFocus();
    looks.focused = grab(b);
    b->clearFocus();
    return looks;
}

// The pixel at the middle of the left edge, `inset` pixels in: clear of rounded corners and of
// the label.
QColor left_edge(const QImage& image, int inset) {
    return image.pixelColor(inset, image.height() / 2);
}

tk::Button<Msg> styled(std::string label, std::optional<tk::Color> fill, tk::Color text_color,
                       tk::Color border, float border_width, float radius) {
    return tk::Button<Msg>{.label = tk::Text{.content = std::move(label), .color = text_color},
                           .padding = tk::Padding::vh(6, 24),
                           .style = tk::ButtonStyle{fill, text_color, border, border_width, radius},
                           .on_press = press("x")};
}

// Without this the hover checks below would prove nothing.
TEST(QtStyle, HoverSimulationReachesStyleSheets) {
    QWidget window;
    auto* b = new QPushButton("probe", &window);
    b->setStyleSheet(
        "QPushButton { background: red; border: none; }"
        " QPushButton:hover { background: blue; }");
    window.resize(200, 60);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    const Looks looks = looks_of(b);
    EXPECT_EQ(left_edge(looks.idle, 3), QColor(Qt::red));
    EXPECT_EQ(left_edge(looks.hovered, 3), QColor(Qt::blue));
}

// Hover and press change nothing; the keyboard focus shows as a frame, as on every control.
TEST(QtStyle, OwnStyledButtonsLookTheSameInEveryStateButFocus) {
    Harness h([] {
        return El(tk::Column<Msg>{{
                                      styled("Connect", ACCENT, WHITE, tk::TRANSPARENT, 0, 6),
                                      styled("Stop", DANGER, WHITE, tk::TRANSPARENT, 0, 6),
                                      styled("Edit", std::nullopt, ACCENT, ACCENT, 1, 6),
                                      styled("Copy", std::nullopt, ACCENT, tk::TRANSPARENT, 0, 0),
                                  },
                                  8});
    });
    const QColor nothing(0, 0, 0,
                         0);  // a child widget's grab is transparent where it draws nothing
    struct Case {
        const char* label;
        int inset;
        QColor expected;
    };
    const Case cases[] = {{"Connect", 3, q(ACCENT)},
                          {"Stop", 3, q(DANGER)},
                          {"Edit", 0, q(ACCENT)},
                          {"Edit", 3, nothing},  // no fill: nothing drawn inside the border
                          {"Copy", 3, nothing}};
    for (const Case& c : cases) {
        QPushButton* b = h.with_text<QPushButton>(c.label);
        ASSERT_NE(b, nullptr) << c.label;
        const Looks looks = looks_of(b);
        ASSERT_TRUE(b->underMouse() == false);
        EXPECT_EQ(left_edge(looks.idle, c.inset), c.expected) << c.label;
        EXPECT_EQ(looks.hovered, looks.idle) << c.label;
        EXPECT_EQ(looks.pressed, looks.idle) << c.label;
        // The focus shows as a frame of its own, and the button keeps its size.
        EXPECT_EQ(looks.focused.size(), looks.idle.size()) << c.label;
        EXPECT_EQ(left_edge(looks.focused, 0), q(tk::FOCUS_FRAME)) << c.label;
        EXPECT_EQ(left_edge(looks.focused, 1), q(tk::FOCUS_FRAME)) << c.label;
    }
}

TEST(QtStyle, DefaultButtonKeepsItsPressedFeedback) {
    Harness h([] { return El(button("Retry", press("retry"))); });
    QPushButton* b = h.with_text<QPushButton>("Retry");
    EXPECT_TRUE(b->styleSheet().isEmpty());
    const Looks looks = looks_of(b);
    EXPECT_NE(looks.pressed, looks.idle);
}

TEST(QtStyle, OwnStyledFieldKeepsItsFillAndShowsTheFocusAsAFrame) {
    const tk::TextFieldStyle error_field{ERROR_BG, ERROR_BORDER, 1,      6,
                                         DANGER,   DANGER,       DANGER, ACCENT};
    Harness h([&] {
        return El(tk::Column<Msg>{{
            tk::TextField<Msg>{.value = "Download failed: reset",
                               .size = 13,
                               .padding = tk::Padding::vh(6, 8),
                               .style = error_field},
            button("elsewhere", press("e")),
        }});
    });
    QLineEdit* field = h.all<QLineEdit>().at(0);
    h.with_text<QPushButton>("elsewhere")->setFocus();
    const QImage idle = grab(field);
    field->setFocus();
    hover(field, true);
    const QImage focused = grab(field);
    EXPECT_EQ(left_edge(idle, 0), q(ERROR_BORDER));
    EXPECT_EQ(left_edge(idle, 3), q(ERROR_BG));
    EXPECT_EQ(focused.size(), idle.size());
    EXPECT_EQ(left_edge(focused, 0), q(tk::FOCUS_FRAME));
    EXPECT_EQ(left_edge(focused, 1), q(tk::FOCUS_FRAME));
    EXPECT_EQ(left_edge(focused, 3), q(ERROR_BG));
}

TEST(QtStyle, ContainerStyleDrawsFillAndBorderOnlyOnItsOwnFrame) {
    const tk::ContainerStyle banner{std::nullopt, PANEL_BG, ERROR_BORDER, 1, 8};
    Harness h([&] {
        return El(tk::Container<Msg>{
            .child =
                El(tk::Container<Msg>{.child = El(text("inner")), .padding = tk::Padding::all(10)}),
            .padding = tk::Padding::all(12),
            .style = banner});
    });
    QLabel* inner = h.with_text<QLabel>("inner");
    auto* outer = qobject_cast<QFrame*>(inner->parentWidget()->parentWidget());
    ASSERT_NE(outer, nullptr);
    const QImage image = grab(outer);
    EXPECT_EQ(left_edge(image, 0), q(ERROR_BORDER));
    EXPECT_EQ(left_edge(image, 5), q(PANEL_BG));
    // The nested container has no style: it shows its parent's fill, no second border.
    ASSERT_EQ(inner->parentWidget()->x(), 12);
    EXPECT_EQ(left_edge(image, 12), q(PANEL_BG));
    EXPECT_EQ(left_edge(image, 15), q(PANEL_BG));
}

}  // namespace
