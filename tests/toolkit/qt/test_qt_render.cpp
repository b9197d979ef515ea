// What each kind of element becomes on screen, and the layout rules: fill, shrink, fixed,
// padding, spacing, alignment, wrapping.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>

#include "desktop/toolkit/qt/qt_settings.hpp"
#include "desktop/toolkit/qt/qt_widgets.hpp"
#include "tests/toolkit/qt/qt_harness.hpp"

namespace {

using namespace qtest;

// Builds one column holding an example of each element kind that EveryKindBecomesARealWidget looks
// up. That test expects exactly one line edit, one combo box and one progress bar, so a second of
// any of these here makes its counts fail.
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

// Renders every_kind once, then finds each result by its Qt class, or by its text where several
// widgets share a class, and checks the properties that the element's fields should have set.
TEST(QtRender, EveryKindBecomesARealWidget) {
    Harness h(every_kind);

    QLabel* sized = h.with_text<QLabel>("sized");
    ASSERT_NE(h.with_text<QLabel>("plain"), nullptr);
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(sized->font().pixelSize(), 24);
    // "plain" gives no size, so it shows the default of 16 pixels, while "sized" asks for 24.
    EXPECT_EQ(h.with_text<QLabel>("plain")->font().pixelSize(), 16);
    ASSERT_NE(h.with_text<QLabel>("inside"), nullptr);

    QPushButton* go = h.with_text<QPushButton>("Go");
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->accessibleName(), "Go");

    auto fields = h.all<QLineEdit>();
    // ASSERT rather than EXPECT, because fields[0] is read next and an empty result would be
    // indexed out of range. The lists and bars below follow the same pattern.
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]->text(), "http://x");
    EXPECT_EQ(fields[0]->placeholderText(), "address");
    // The field has an on_input message, which is what makes it editable;
    // ReadOnlyFieldShowsTheStartOfALongMessage covers a field without one.
    EXPECT_FALSE(fields[0]->isReadOnly());

    auto lists = h.all<QComboBox>();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0]->count(), 2);
    EXPECT_EQ(lists[0]->itemText(1), QString::fromUtf8("中文"));
    EXPECT_EQ(lists[0]->currentIndex(), 1);

    auto bars = h.all<QProgressBar>();
    ASSERT_EQ(bars.size(), 1u);
    // The bar works in whole steps: 0.25 of the default range from 0 to 1 is a quarter of
    // PROGRESS_STEPS.
    EXPECT_EQ(bars[0]->value(), tk::qt::PROGRESS_STEPS / 4);
    EXPECT_EQ(bars[0]->height(), 30);

    // Records that a line was found at all; without it the loop would pass silently when no frame
    // matches.
    bool has_rule = false;
    for (QFrame* f : h.all<QFrame>()) {
        // QLabel derives from QFrame, so the search can return labels as well; the HLine shape
        // singles out the rule.
        if (f->frameShape() == QFrame::HLine) {
            has_rule = true;
            EXPECT_EQ(f->height(), 1);
            // The column has no padding, so the rule spans the full 560 pixels of the window.
            EXPECT_EQ(f->width(), 560);
        }
    }
    EXPECT_TRUE(has_rule);
}

// Uses text that would be valid rich text. QLabel returns the string it was given whether or not
// it interprets the tags, so finding the label by its text proves little, and the textFormat check
// is the one that matters.
TEST(QtRender, TextsAreNeverReadAsMarkup) {
    Harness h([] { return El(text("<b>bold</b> & <a href='x'>link</a>")); });
    QLabel* label = h.with_text<QLabel>("<b>bold</b> & <a href='x'>link</a>");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QPushButton* b = nullptr;
    Harness hb([] { return El(button("Save & quit", press("q"))); });
    b = hb.all<QPushButton>().at(0);
    // The accessible name carries the label as written, while Qt treats a single ampersand in a
    // button's text as a mnemonic marker, so only the displayed text has it doubled.
    EXPECT_EQ(b->accessibleName(), "Save & quit");
    EXPECT_EQ(b->text(), "Save && quit");  // shown as written, not as a mnemonic
}

// Padding is room around the label, for own-styled buttons and default-looking ones alike.
TEST(QtRender, ButtonPaddingSurroundsTheLabel) {
    // Fill first, then text colour. Only the second button uses this style, so both ways of
    // drawing a button go through the same size check.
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
    // The first entry fixes the tuple type and the braces of the second convert to it. The numbers
    // repeat the paddings above, vertical before horizontal, and must be changed together with
    // them.
    for (const auto& [label, v, hz] : {std::tuple{"Check Updates", 6, 20}, {"Connect", 6, 24}}) {
        QPushButton* b = h.with_text<QPushButton>(label);
        const QSize text = b->fontMetrics().size(0, label);
        // Padding counts on both sides: "Check Updates" needs at least its text width plus 40 and
        // its text height plus 12. The check is a lower bound because the style may add a frame of
        // its own.
        EXPECT_GE(b->width(), text.width() + 2 * hz) << label;
        EXPECT_GE(b->height(), text.height() + 2 * v) << label;
    }
}

// Calls progress_steps directly, without a window, so the mapping is checked apart from any
// drawing.
TEST(QtRender, ProgressMapsItsRangeAndClamps) {
    struct Case {
        float value;
        int steps;
    };
    // Values outside the range stop at its ends: 1.2 gives the full count and -0.5 gives 0. NaN
    // compares false with everything, so it can slip through a plain clamp, and it must come out
    // as 0 too.
    const Case cases[] = {{0.0f, 0},
                          {0.456f, 4560},
                          {1.0f, tk::qt::PROGRESS_STEPS},
                          {1.2f, tk::qt::PROGRESS_STEPS},
                          {-0.5f, 0},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(tk::qt::progress_steps(tk::ProgressBar{.value = c.value}), c.steps) << c.value;
    }
    // With min equal to max the range has no width to divide by; the answer is 0 steps, even
    // though the value also equals max.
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
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1: in a 560-pixel
    // window with 16 pixels of padding the button ends at pixel 543.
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
        // The container fills both directions, so the column has spare room to be centred in; with
        // a shrinking container the horizontal checks would say nothing about alignment.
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
    // Align::Start places the column directly under the 16 pixels of top padding.
    EXPECT_EQ(heading.top(), 16);
    EXPECT_EQ(field.width(), 320);
    // 280 is the middle of the 560-pixel window. One pixel of tolerance covers the rounding of
    // QRect::center() for widgets of even and odd width.
    EXPECT_NEAR(field.center().x(), 280, 1);
    EXPECT_NEAR(heading.center().x(), 280, 1);
    EXPECT_NEAR(connect.center().x(), 280, 1);
    // heading, spacing 6, space 20, spacing 6, field, spacing 6, button: packed, not spread.
    EXPECT_EQ(field.top(), heading.bottom() + 1 + 6 + 20 + 6);
    // bottom() is the last row inside the rectangle, so adding 1 gives the first row below it, and
    // the spacing of 6 follows.
    EXPECT_EQ(connect.top(), field.bottom() + 1 + 6);
}

TEST(QtRender, LongTextWrapsAtWordBoundariesWhenNarrower) {
    const std::string words =
        "Open the page in your browser and confirm that this device may use your account";
    Harness h([&] {
        // The text asks for no width of its own; the limit of 200 comes from the container and has
        // to reach the label through the layout.
        return El(tk::Container<Msg>{.child = El(text(words)), .width = tk::Length::fixed(200)});
    });
    QLabel* label = h.with_text<QLabel>(QString::fromStdString(words));
    ASSERT_NE(label, nullptr);
    EXPECT_LE(label->width(), 200);
    // At least three lines' height shows that the label really received the room for its wrapped
    // lines, not only that wrapping is switched on.
    EXPECT_GE(label->height(), 3 * label->fontMetrics().height());
    EXPECT_TRUE(label->wordWrap());
}

// The setup screen's shape in a 560 x 320 window: a long address with break points wraps inside
// a 320-pixel panel that sits in a centred column, itself in a body that is wider.
struct SetupWords {
    // Used only to name the language in a failure trace; it is not shown in the window.
    const char* lang;
    std::string title, prompt, label, edit, connect;
};

// Assembles the window from the inside out: address text and Edit button, the panel around them,
// the centred column, the header, the padded body, then the whole. The parts are moved into their
// parents, so none can be used again after that step.
El setup_window(const SetupWords& w, const std::string& address) {
    // Fills what the row leaves over. The panel's 320 pixels lose 16 to padding, then 8 to spacing
    // and the Edit button's width, so the address has fewer than 296 pixels and must wrap.
    tk::Text shown{.content = address, .size = 13, .width = tk::Length::fill()};
    tk::Button<Msg> edit{.label = tk::Text{.content = w.edit, .size = 12},
                         .padding = tk::Padding::vh(4, 12),
                         .style = tk::ButtonStyle{.text_color = {}, .border_width = 1},
                         .on_press = press("edit")};
    tk::Container<Msg> panel{
        .child = El(tk::Row<Msg>{{std::move(shown), std::move(edit)}, 8, tk::Align::Center}),
        .padding = tk::Padding::vh(4, 8),
        .width = tk::Length::fixed(320),
        .style = tk::ContainerStyle{.background = tk::Color::rgb8(0xF2, 0xF0, 0xED)}};
    // The spacing of 6 applies on both sides of a Space as well, so the gap between panel and
    // Connect button is 6 + 8 + 6 = 20 pixels. The caller's check relies on these numbers.
    tk::Column<Msg> column{
        {tk::Text{.content = w.title, .size = 24}, tk::Space{.height = tk::Length::fixed(4)},
         tk::Text{.content = w.prompt, .size = 13}, tk::Space{.height = tk::Length::fixed(20)},
         tk::Text{.content = w.label, .size = 12}, std::move(panel),
         tk::Space{.height = tk::Length::fixed(8)},
         tk::Button<Msg>{.label = text(w.connect),
                         .padding = tk::Padding::vh(6, 24),
                         .style = tk::ButtonStyle{.text_color = {}},
                         .on_press = press("c")}},
        6,
        tk::Align::Center};
    // The filling space between title and list pushes the list to the right edge.
    tk::Row<Msg> header{
        {tk::Text{.content = w.title, .size = 20}, tk::Space{.width = tk::Length::fill()},
         tk::PickList<Msg>{.options = {"English", "中文"},
                           .selected = 0,
                           .text_size = 12,
                           .padding = tk::Padding::vh(4, 8),
                           .on_select = &select}},
        8,
        tk::Align::Center};
    // Two nested containers: the outer one fills the window and adds the padding, the inner one
    // fills what remains and centres the column in it.
    tk::Container<Msg> body{.child = El(tk::Container<Msg>{.child = El(std::move(column)),
                                                           .width = tk::Length::fill(),
                                                           .height = tk::Length::fill(),
                                                           .align_x = tk::Align::Center,
                                                           .align_y = tk::Align::Start}),
                            .padding = tk::Padding::vh(16, 24),
                            .width = tk::Length::fill(),
                            .height = tk::Length::fill()};
    // Only the body has a filling height, so it takes the spare height between the header and
    // footer strips.
    return tk::Column<Msg>{{
        tk::Container<Msg>{.child = El(std::move(header)), .padding = tk::Padding::vh(12, 16)},
        tk::Rule{},
        std::move(body),
        tk::Rule{},
        tk::Container<Msg>{.child = El(tk::Text{.content = "desktop v1.0.99", .size = 11}),
                           .padding = tk::Padding::vh(6, 16)},
    }};
}

// Runs the same window in two languages, because the scripts differ in line height and word width,
// and measures the labels after layout has settled.
TEST(QtRender, WrappedTextsGetTheHeightTheyNeedAtTheWidthTheyAreGiven) {
    const std::string address =
        "https://devices.eu-west-2.skyloom-cloud.example.com/tenants/acme-industrial/gateway/v2/"
        "api";
    const SetupWords languages[] = {
        {"en", "Skyloom", "Confirm your server to get started", "Server URL", "Edit", "Connect"},
        {"zh", "Skyloom 岚雀", "确认服务器地址以开始使用", "服务器地址", "编辑", "连接"},
    };
    for (const SetupWords& words : languages) {
        SCOPED_TRACE(words.lang);
        Harness h([&] { return setup_window(words, address); });
        tk::qt::apply_window_settings(h.root(), {.title = "Skyloom"});
        Harness::settle();

        QLabel* shown = h.with_text<QLabel>(QString::fromStdString(address));
        ASSERT_NE(shown, nullptr);
        EXPECT_LE(shown->width(), 320);
        // The address has no spaces, so reaching three lines shows that it breaks inside the long
        // word instead of being cut off.
        EXPECT_GE(shown->height(), 3 * shown->fontMetrics().lineSpacing());
        // heightForWidth tells how tall a label's text is at the width it was actually given; a
        // smaller height would hide part of its lines.
        for (QLabel* label : h.all<QLabel>()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << label->text().toStdString();
        }
        // Nothing is squeezed into its neighbour: the window grows instead.
        const QRect panel = h.rect_of(shown->parentWidget()->parentWidget());
        const QRect connect =
            h.rect_of(h.with_text<QPushButton>(QString::fromStdString(words.connect)));
        EXPECT_GE(connect.top(), panel.bottom() + 1 + 6 + 8 + 6);
        // The content no longer fits the initial 320 pixels of height, so the window must have
        // become taller.
        EXPECT_GT(h.root().height(), 320);
    }
}

// The drop-down list keeps the default look; its padding is room around the widest option
// inside the part where the style draws the text.
TEST(QtRender, DropDownListLeavesItsPaddingAroundTheText) {
    // Two different paddings, so that a fixed margin belonging to the style cannot satisfy both by
    // chance.
    const tk::Padding paddings[] = {tk::Padding::vh(4, 8), tk::Padding::vh(10, 30)};
    for (const tk::Padding& padding : paddings) {
        SCOPED_TRACE(padding.left);
        Harness h([&] {
            return El(tk::PickList<Msg>{.options = {"English", "中文"},
                                        .selected = 1,
                                        .text_size = 12,
                                        .padding = padding,
                                        .on_select = &select});
        });
        QComboBox* box = h.all<QComboBox>().at(0);
        QStyleOptionComboBox option;
        option.initFrom(box);
        // Asks the style for the part of the box where the text goes. The width of the whole box
        // would also count the arrow and the frame and could hide missing padding.
        const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                         QStyle::SC_ComboBoxEditField, box);
        const QFontMetrics metrics = box->fontMetrics();
        // "English" is measured although the other option is selected: the room must suit the
        // widest option, not the current one. The padding adds 16 pixels in the first case and 60
        // in the second.
        EXPECT_GE(field.width(), metrics.horizontalAdvance("English") + 2 * padding.left);
        EXPECT_GE(field.height(), metrics.height() + 2 * padding.top);
    }
}

// An option in a script that the screen shows nowhere else needs a font engine of its own, which
// is slow to find: unless the box shows it, it is measured only after the box's first frame, and
// the box then grows to hold it. Until then the box is as wide as QComboBox makes it for the
// options measured so far.
TEST(QtRender, DropDownListMeasuresAnOptionInAnotherScriptAfterItsFirstFrame) {
    const QString wide = QString::fromUtf8("中文中文中文中文中文中文");
    // The last argument keeps the window hidden, so the box can be examined before its first
    // frame; h.show() below ends that phase.
    Harness h(
        [&] {
            return El(tk::PickList<Msg>{.options = {"English", "Deutsch", wide.toStdString()},
                                        .selected = 0,
                                        .text_size = 12,
                                        .padding = tk::Padding::vh(4, 8),
                                        .on_select = &select});
        },
        560, 320, false);
    QComboBox* box = h.window->widget().findChild<QComboBox*>();
    ASSERT_NE(box, nullptr);
    // A plain combo box that serves as the yardstick: given the same font and the options measured
    // so far, its size hint is what the tested box should report.
    QComboBox reference;
    reference.setFont(box->font());
    // This policy makes the hint follow the contents, which the second comparison needs after the
    // wide option is added.
    reference.setSizeAdjustPolicy(QComboBox::AdjustToContents);
    reference.addItems({"English", "Deutsch"});
    const int wide_advance = box->fontMetrics().horizontalAdvance(wide);
    EXPECT_EQ(box->sizeHint(), reference.sizeHint());
    // The minimum width is still too small for the wide option, which shows that it has not been
    // taken into account yet.
    EXPECT_LT(box->minimumWidth(), wide_advance);

    // Showing the window brings the first frame, after which the wide option is measured; the
    // reference receives it too, so both hints should agree again.
    h.show();
    reference.addItem(wide);
    EXPECT_EQ(box->sizeHint(), reference.sizeHint());
    QStyleOptionComboBox option;
    option.initFrom(box);
    const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                     QStyle::SC_ComboBoxEditField, box);
    EXPECT_GE(field.width(), wide_advance + 2 * 8);
    // Raising the minimum width is not enough by itself: the layout must also have run again and
    // given the box that width.
    EXPECT_GE(box->width(), box->minimumWidth()) << "the layout made room";
}

// The counterpart of the wrapping test: a sentence that fits in the window must not be broken, so
// its label stays under two line heights.
TEST(QtRender, ShortTextStaysOnOneLine) {
    Harness h([] { return El(text("Enter the address of your server to continue")); });
    QLabel* label = h.all<QLabel>().at(0);
    EXPECT_LT(label->height(), 2 * label->fontMetrics().height());
}

TEST(QtRender, ReadOnlyFieldShowsTheStartOfALongMessage) {
    const std::string message =
        "Download failed: the connection to the vendor server was reset while the package was "
        "being received, please try again later";
    Harness h(
        [&] { return El(tk::Column<Msg>{{tk::TextField<Msg>{.value = message, .size = 13}}}); });
    // No on_input is given, which makes the field read-only.
    QLineEdit* field = h.all<QLineEdit>().at(0);
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_EQ(field->text().toStdString(), message);
    // QLineEdit::setText leaves the cursor at the end, which would scroll a long text to its tail,
    // so the cursor has to be brought back to 0 for the beginning to show.
    EXPECT_EQ(field->cursorPosition(), 0);
    // The cursor rectangle is in widget coordinates: a cursor at position 0 that lies within 20
    // pixels of the left edge means the text is not scrolled.
    EXPECT_LT(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(), 20);
    EXPECT_EQ(field->width(), 560);  // one line across the width, cut at its right edge
}

}  // namespace
