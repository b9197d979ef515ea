// What each kind of element becomes on screen, and the layout rules: fill, shrink, fixed,
// padding, spacing, alignment, wrapping.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "desktop/toolkit/qt_widgets.hpp"
#include "tests/toolkit/qt_harness.hpp"

namespace {

using namespace qtest;

// The test below relies on these exact values: one text without a size and one with 24, a field
// with on_input, and a list whose second option is selected.
El every_kind() {
    return tk::Column<Msg>{{
        text("plain"),
        tk::Text{.content = "sized", .size = 24, .color = tk::Color::rgb8(200, 0, 0)},
        button("Go", press("go")),
        tk::TextField<Msg>{.placeholder = "address", .value = "http://x", .on_input = &input},
        tk::PickList<Msg>{.options = {"English", "中文"}, .selected = 1, .on_select = &select},
        tk::ProgressBar{.value = 0.25f},
        tk::Rule{},
        tk::Space{.height = tk::Length::fixed(10)},
        tk::Container<Msg>{.child = El(text("inside")), .padding = tk::Padding::all(5)},
        tk::Row<Msg>{{text("left"), text("right")}, 8},
    }};
}

TEST(QtRender, EveryKindBecomesARealWidget) {
    Harness h(every_kind);

    QLabel* sized = h.with_text<QLabel>("sized");
    ASSERT_NE(h.with_text<QLabel>("plain"), nullptr);
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(sized->font().pixelSize(), 24);
    // The text without a size takes 16 pixels, so the 24 of its neighbour has not leaked into
    // other labels.
    EXPECT_EQ(h.with_text<QLabel>("plain")->font().pixelSize(), 16);
    ASSERT_NE(h.with_text<QLabel>("inside"), nullptr);

    QPushButton* go = h.with_text<QPushButton>("Go");
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->accessibleName(), "Go");

    auto fields = h.all<QLineEdit>();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]->text(), "http://x");
    EXPECT_EQ(fields[0]->placeholderText(), "address");
    // The field can be edited because it has an on_input; the field without one in the last test
    // of this file is read-only.
    EXPECT_FALSE(fields[0]->isReadOnly());

    auto lists = h.all<QComboBox>();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0]->count(), 2);
    EXPECT_EQ(lists[0]->itemText(1), QString::fromUtf8("中文"));
    // The selection counts from zero, so 1 is the second option.
    EXPECT_EQ(lists[0]->currentIndex(), 1);

    auto bars = h.all<QProgressBar>();
    ASSERT_EQ(bars.size(), 1u);
    // The value 0.25 in the default range lands on a quarter of the steps.
    EXPECT_EQ(bars[0]->value(), tk::qt::PROGRESS_STEPS / 4);
    EXPECT_EQ(bars[0]->height(), 30);

    bool has_rule = false;
    // QLabel derives from QFrame, so this list can hold labels too; the frame shape tells the rule
    // from them.
    for (QFrame* f : h.all<QFrame>()) {
        if (f->frameShape() == QFrame::HLine) {
            has_rule = true;
            EXPECT_EQ(f->height(), 1);
            // The column adds no padding, so the rule spans the whole 560 pixels of the window.
            EXPECT_EQ(f->width(), 560);
        }
    }
    EXPECT_TRUE(has_rule);
}

// A QLabel left at its default format guesses whether a text is markup, and this one would then be
// drawn as bold text and a link. The format therefore has to be set to plain text.
TEST(QtRender, TextsAreNeverReadAsMarkup) {
    Harness h([] { return El(text("<b>bold</b> & <a href='x'>link</a>")); });
    QLabel* label = h.with_text<QLabel>("<b>bold</b> & <a href='x'>link</a>");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QPushButton* b = nullptr;
    Harness hb([] { return El(button("Save & quit", press("q"))); });
    b = hb.all<QPushButton>().at(0);
    EXPECT_EQ(b->accessibleName(), "Save & quit");
    // Qt takes a single ampersand in a button text as the mark of a shortcut key and hides it.
    // Doubling it draws one, while the accessible name, which is not drawn, keeps the single one.
    EXPECT_EQ(b->text(), "Save && quit");  // shown as written, not as a mnemonic
}

// Padding is room around the label, for own-styled buttons and default-looking ones alike.
TEST(QtRender, ButtonPaddingSurroundsTheLabel) {
    const tk::ButtonStyle own{tk::Color::rgb8(212, 113, 59), tk::Color::rgb8(255, 255, 255)};
    Harness h([&] {
        return El(tk::Column<Msg>{{
            tk::Button<Msg>{.label = text("Check Updates"),
                            .padding = tk::Padding::vh(6, 20),
                            .on_press = press("c")},
            tk::Button<Msg>{.label = text("Connect"),
                            .padding = tk::Padding::vh(6, 24),
                            .style = own,
                            .on_press = press("p")},
        }});
    });
    // The first entry spells out the tuple type and the second is converted to it.
    for (const auto& [label, v, hz] : {std::tuple{"Check Updates", 6, 20}, {"Connect", 6, 24}}) {
        QPushButton* b = h.with_text<QPushButton>(label);
        // The label is measured in the button's own font, so the bounds hold for whatever font the
        // system supplies.
        const QSize text = b->fontMetrics().size(0, label);
        // Check Updates must be at least 40 pixels wider than its text, 20 on each side. These are
        // lower bounds, because a style may add a frame of its own.
        EXPECT_GE(b->width(), text.width() + 2 * hz) << label;
        EXPECT_GE(b->height(), text.height() + 2 * v) << label;
    }
}

TEST(QtRender, ProgressMapsItsRangeAndClamps) {
    struct Case {
        float value;
        int steps;
    };
    // 0.456 gives 4560, which shows the fine steps; 1.2 and -0.5 are held at the ends. NaN
    // compares false with everything, so clamping by comparison alone would let it through, and
    // converting it to an integer is undefined.
    const Case cases[] = {{0.0f, 0},
                          {0.456f, 4560},
                          {1.0f, tk::qt::PROGRESS_STEPS},
                          {1.2f, tk::qt::PROGRESS_STEPS},
                          {-0.5f, 0},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(tk::qt::progress_steps(tk::ProgressBar{.value = c.value}), c.steps) << c.value;
    }
    // An empty range has no position to compute, since (value - min) / (max - min) would be 0 / 0.
    // The result is zero steps.
    EXPECT_EQ(tk::qt::progress_steps(tk::ProgressBar{.min = 1, .max = 1, .value = 1}), 0);
}

// A row holding a filling space fills the window, so what follows the space sits at the right
// edge; the container around the row fills because its child does.
TEST(QtRender, FillingChildMakesRowAndContainerFill) {
    Harness h([] {
        return El(tk::Column<Msg>{{
            tk::Container<Msg>{
                .child = El(tk::Row<Msg>{{text("title"), tk::Space{.width = tk::Length::fill()},
                                          button("pick", press("p"))},
                                         8,
                                         tk::Align::Center}),
                .padding = tk::Padding::vh(12, 16)},
            tk::Container<Msg>{.child = El(text("footer")), .padding = tk::Padding::vh(6, 16)},
        }});
    });
    QRect title = h.rect_of(h.with_text<QLabel>("title"));
    QRect pick = h.rect_of(h.with_text<QPushButton>("pick"));
    QRect footer = h.rect_of(h.with_text<QLabel>("footer"));
    EXPECT_EQ(title.left(), 16);
    // QRect::right() is the last pixel inside, one less than left plus width: 560 less the padding
    // of 16 less 1 is 543.
    EXPECT_EQ(pick.right(), 560 - 16 - 1);
    EXPECT_EQ(footer.left(), 16);
    // Shrinking texts take their own width, not the row's.
    EXPECT_LT(footer.width(), 200);
    // Centred vertically in the row.
    EXPECT_NEAR(title.center().y(), pick.center().y(), 1);
}

// The body layout of a screen: a container filling the rest of the window, a column centred
// horizontally at the top, its children centred, a fixed-width field and a space of fixed
// height keeping them apart.
TEST(QtRender, CenteredColumnWithFixedSizesAndSpacing) {
    Harness h([] {
        tk::Column<Msg> column{
            {
                text("heading"),
                tk::Space{.height = tk::Length::fixed(20)},
                tk::TextField<Msg>{
                    .value = "v", .width = tk::Length::fixed(320), .on_input = &input},
                button("Connect", press("c")),
            },
            6,
            tk::Align::Center};
        return El(tk::Container<Msg>{.child = El(std::move(column)),
                                     .padding = tk::Padding::vh(16, 24),
                                     .width = tk::Length::fill(),
                                     .height = tk::Length::fill(),
                                     .align_x = tk::Align::Center,
                                     .align_y = tk::Align::Start});
    });
    QRect heading = h.rect_of(h.with_text<QLabel>("heading"));
    QRect field = h.rect_of(h.all<QLineEdit>().at(0));
    QRect connect = h.rect_of(h.with_text<QPushButton>("Connect"));
    // The heading starts right under the top padding of 16, because the container aligns its child
    // to the start vertically although it fills the window.
    EXPECT_EQ(heading.top(), 16);
    EXPECT_EQ(field.width(), 320);
    // The middle of the 560 pixel window is 280; the tolerance of 1 covers odd widths, which have
    // no exact middle pixel.
    EXPECT_NEAR(field.center().x(), 280, 1);
    EXPECT_NEAR(heading.center().x(), 280, 1);
    EXPECT_NEAR(connect.center().x(), 280, 1);
    // heading, spacing 6, space 20, spacing 6, field, spacing 6, button: packed, not spread.
    EXPECT_EQ(field.top(), heading.bottom() + 1 + 6 + 20 + 6);
    // QRect::bottom() is the last row inside the field, so the next free row is one further, and
    // the spacing of 6 starts there.
    EXPECT_EQ(connect.top(), field.bottom() + 1 + 6);
}

TEST(QtRender, LongTextWrapsAtWordBoundariesWhenNarrower) {
    const std::string words =
        "Open the page in your browser and confirm that this device may use your account";
    Harness h([&] {
        return El(tk::Container<Msg>{.child = El(text(words)), .width = tk::Length::fixed(200)});
    });
    // The label is still found by the full text, so wrapping happens in drawing and puts no line
    // breaks into the string.
    QLabel* label = h.with_text<QLabel>(QString::fromStdString(words));
    ASSERT_NE(label, nullptr);
    EXPECT_LE(label->width(), 200);
    // The sentence cannot fit in two lines of 200 pixels, so three line heights are the least it
    // may take.
    EXPECT_GE(label->height(), 3 * label->fontMetrics().height());
    EXPECT_TRUE(label->wordWrap());
}

TEST(QtRender, ShortTextStaysOnOneLine) {
    Harness h([] { return El(text("Enter the address of your server to continue")); });
    QLabel* label = h.all<QLabel>().at(0);
    // The text fits into the 560 pixel window, so the label must not reserve the height of a
    // second line.
    EXPECT_LT(label->height(), 2 * label->fontMetrics().height());
}

TEST(QtRender, ReadOnlyFieldShowsTheStartOfALongMessage) {
    const std::string message =
        "Download failed: the connection to the vendor server was reset while the package was "
        "being received, please try again later";
    // There is no on_input here, which is what makes the field read-only.
    Harness h(
        [&] { return El(tk::Column<Msg>{{tk::TextField<Msg>{.value = message, .size = 13}}}); });
    QLineEdit* field = h.all<QLineEdit>().at(0);
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_EQ(field->text().toStdString(), message);
    // QLineEdit puts the cursor at the end when its text is set and scrolls there, which would
    // hide the start of a long message. The cursor has to be moved back to 0.
    EXPECT_EQ(field->cursorPosition(), 0);
    // The cursor stands before the first character, so its rectangle near the left edge shows that
    // the field is not scrolled.
    EXPECT_LT(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(), 20);
    EXPECT_EQ(field->width(), 560);  // one line across the width, cut at its right edge
}

}  // namespace
