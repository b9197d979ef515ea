// The window and toolkit settings, the subscription timer, the clipboard command and the icon.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <iterator>

#include "desktop/toolkit/qt/qt_settings.hpp"
#include "tests/toolkit/qt/qt_harness.hpp"

namespace {

using namespace qtest;
using namespace std::chrono_literals;
namespace tq = toolkit::qt;

El one_button() {
    return button("Copy", press("copy"));
}

// The harness gets 100 by 100, so the 560 by 320 seen below has to come from
// apply_window_settings.
TEST(QtWindow, OpensAt560x320AndCannotBeMadeSmaller) {
    Harness h(one_button, 100, 100);
    QWidget& w = h.root();
    tq::apply_window_settings(w, {.title = "Skyloom"});
    EXPECT_EQ(w.windowTitle(), "Skyloom");
    EXPECT_EQ(w.size(), QSize(560, 320));
    EXPECT_EQ(w.minimumSize(), QSize(560, 320));
    // QWidget::resize clamps to the minimum size: 300x200 ends at 560x320, while 900x700 below
    // passes unchanged because it lies above the floor.
    w.resize(300, 200);
    EXPECT_EQ(w.size(), QSize(560, 320));
    w.resize(900, 700);
    EXPECT_EQ(w.size(), QSize(900, 700));
    EXPECT_TRUE(w.testAttribute(Qt::WA_QuitOnClose));
}

TEST(QtWindow, ContentTallerThanTheFloorRaisesTheMinimumInsteadOfOverlapping) {
    // The view captures this flag by reference and reads it again on each render, so flipping it
    // later changes what the next dispatch builds.
    bool tall = true;
    Harness h([&tall]() -> El {
        tk::Column<Msg> column;
        for (int i = 0; i < (tall ? 8 : 1); ++i)
            column.children.push_back(tk::Space{.height = tk::Length::fixed(60)});
        column.children.push_back(button("Go", press("go")));
        return column;
    });
    QWidget& w = h.root();
    tq::apply_window_settings(w, {.title = "Skyloom"});
    // Qt handles layout changes through posted events, so sizes are read after settling.
    Harness::settle();
    EXPECT_EQ(w.minimumWidth(), 560);
    // Eight spaces of 60 make 480 pixels before the button is counted, well over the floor of 320.
    // The width stays at 560 because nothing in the column is wider.
    EXPECT_GE(w.minimumHeight(), 8 * 60);
    EXPECT_GE(w.height(), 8 * 60);

    tall = false;
    // What the message says does not matter here; dispatching it makes the view run again with the
    // single space.
    h.window->dispatch(press("shrink"));
    Harness::settle();
    // One space and a button need less than 320, so the minimum returns to the floor and does not
    // follow the content further down.
    EXPECT_EQ(w.minimumSize(), QSize(560, 320));
}

TEST(QtWindow, DefaultFontAndLightLook) {
    // No Harness is built in this test, so the font and palette must already be set on the
    // application when it starts.
    const QFont font = QApplication::font();
    EXPECT_EQ(font.families().value(0), "Microsoft YaHei");
    EXPECT_EQ(font.pixelSize(), 16);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(QApplication::palette().color(QPalette::WindowText), QColor(Qt::black));
    // Whatever family stands in for Microsoft YaHei is the first of the list the system has, by
    // whatever name the system gives it (Chinese Windows names its fonts in Chinese:
    // "文泉驿微米黑" for WenQuanYi Micro Hei), and shows Latin and Chinese.
    const QStringList families = font.families();
    const auto installed = std::find_if(families.begin(), families.end(), [](const QString& f) {
        return QFontDatabase::hasFamily(f);
    });
    // This has to stop the test, since the iterator is dereferenced below. A system with none of
    // the listed families ends here.
    ASSERT_NE(installed, families.end());
    const QString family = QFontInfo(font).family();
    EXPECT_EQ(family, QFontInfo(QFont(*installed)).family()) << family.toStdString();
    const auto systems = QFontDatabase::writingSystems(family);
    EXPECT_TRUE(systems.contains(QFontDatabase::Latin));
    EXPECT_TRUE(systems.contains(QFontDatabase::SimplifiedChinese));
}

TEST(QtWindow, ClipboardCommandPutsExactlyTheText) {
    // Quotes, angle brackets, Chinese, a line break and a trailing space would each reveal
    // escaping, a wrong encoding or trimming on the way to the clipboard.
    const std::string copied = "Download failed: 连接被重置 \"x\" <y>\n  second line ";
    Harness h(one_button);
    h.react = [&](const Msg&) { return tq::Command{.clipboard_text = copied}; };
    // A known earlier content proves that the click replaced it.
    QGuiApplication::clipboard()->setText("before");
    QTest::mouseClick(h.with_text<QPushButton>("Copy"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), copied);

    h.react = nullptr;  // a message without a command leaves the clipboard alone
    QTest::mouseClick(h.with_text<QPushButton>("Copy"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), copied);
}

// The log also holds the press messages that tests dispatch, so ticks are picked out by equality
// with tick().
int ticks(const Harness& h) {
    return static_cast<int>(std::ranges::count(h.log, tick()));
}

TEST(QtWindow, TimerDeliversTicksAtTheSubscriptionPeriod) {
    Harness h(one_button);
    EXPECT_FALSE(h.window->timer().isActive());  // period 0: no timer
    h.period = 20ms;
    // The changed period reaches the timer through this dispatch, so the interval is read after
    // it.
    h.window->dispatch(press("start"));
    EXPECT_EQ(h.window->timer().interval(), 20);
    // qWaitFor runs the event loop and returns as soon as the condition holds. Three ticks need
    // about 60 ms; the 5000 is just the limit for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks(h) >= 3; }, 5000));

    h.period = 0ms;
    h.window->dispatch(press("stop"));
    EXPECT_FALSE(h.window->timer().isActive());
}

// Re-renders come faster than the period; a timer restarted by each of them would never fire.
TEST(QtWindow, TimerIsKeptWhileThePeriodIsUnchanged) {
    Harness h(one_button);
    h.period = 150ms;
    h.window->dispatch(press("start"));
    // Two ticks take about 300 ms when the timer is kept. The deadline ends the loop if it never
    // fires, and the expectation after the loop then fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ticks(h) < 2 && std::chrono::steady_clock::now() < deadline) {
        h.window->dispatch(press("again"));
        // With 40 ms between renders, three or more fall within one period of 150 ms.
        QTest::qWait(40);
    }
    EXPECT_GE(ticks(h), 2);
}

TEST(QtWindow, TimerIsReplacedWhenThePeriodChanges) {
    Harness h(one_button);
    // A minute is longer than the wait below, so the ticks counted there can come only from the 20
    // ms period.
    h.period = 60s;
    h.window->dispatch(press("slow"));
    EXPECT_EQ(h.window->timer().interval(), 60000);
    h.period = 20ms;
    h.window->dispatch(press("fast"));
    EXPECT_EQ(h.window->timer().interval(), 20);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks(h) >= 2; }, 5000));
}

TEST(QtIcon, MakesAnIconFromRgbaPixels) {
    tq::RgbaImage image{3, 2, {}};
    // Six pixels of four bytes make 24 bytes. The channels all differ, so a swapped channel order
    // would show in the colours read back.
    for (int i = 0; i < 6; ++i) image.pixels.insert(image.pixels.end(), {10, 20, 30, 255});
    const std::uint8_t last[] = {200, 100, 50, 128};
    // The last four bytes are pixel 5 in row order, which is x 2, y 1 in an image three wide.
    std::copy(std::begin(last), std::end(last), image.pixels.end() - 4);
    auto icon = tq::icon_from_rgba(image);
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_FALSE(icon->isNull());
    const QImage shown =
        icon->pixmap(QSize(3, 2)).toImage().convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(shown.size(), QSize(3, 2));
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(10, 20, 30, 255));
    // Half transparent, so the colour comes back only as near as premultiplying leaves it.
    const QColor translucent = shown.pixelColor(2, 1);
    EXPECT_EQ(translucent.alpha(), 128);
    // Red 200 at alpha 128 is stored as about 100, and 100 * 255 / 128 gives back 199, hence the
    // tolerance of 2.
    EXPECT_NEAR(translucent.red(), 200, 2);
    EXPECT_NEAR(translucent.green(), 100, 2);
}

TEST(QtIcon, RejectsWhatIsNotWholePixels) {
    struct Case {
        int width, height;
        std::size_t bytes;
    };
    // A 2x2 image needs 16 bytes: 15 cuts a pixel, 12 is one pixel short and 20 one too many. 0x0
    // with no bytes agrees with its own size and is still refused, as is a negative width.
    const Case bad[] = {{2, 2, 15}, {2, 2, 12}, {2, 2, 20}, {0, 0, 0}, {-1, 4, 16}};
    for (const Case& c : bad) {
        tq::RgbaImage image{c.width, c.height, std::vector<std::uint8_t>(c.bytes, 255)};
        EXPECT_FALSE(tq::icon_from_rgba(image)) << c.width << "x" << c.height << " " << c.bytes;
    }
}

}  // namespace
