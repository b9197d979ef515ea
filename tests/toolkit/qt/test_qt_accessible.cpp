// What screen readers are told, read through Qt's accessibility interface: names given in the
// tree, the picker's name beside its value, and a text that labels the control after it.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "tests/toolkit/qt/qt_harness.hpp"

namespace {

using namespace qtest;

// Qt's accessibility cache owns the returned interface, so callers must not delete it; it stays
// usable while the widget lives.
QAccessibleInterface* accessible(QObject* object) {
    QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(object);
    EXPECT_TRUE(interface);
    return interface;
}

// Asks the interface rather than the widget's accessibleName property, so a name Qt derives from
// the shown text or from a label counts too.
QString name_of(QObject* object) {
    return accessible(object)->text(QAccessible::Name);
}

TEST(QtAccessible, PickerIsAnnouncedByItsNameAndReadsItsChoiceAsTheValue) {
    std::string name = "Language";
    std::size_t selected = 0;
    // The view captures name and selected by reference; changing them has no effect on the widgets
    // until a dispatch has the view built again.
    Harness h([&] {
        return El(tk::PickList<Msg>{.options = {"English", "中文"},
                                    .selected = selected,
                                    .accessible_name = name,
                                    .on_select = &select});
    });
    QComboBox* box = h.all<QComboBox>().at(0);
    QAccessibleInterface* picker = accessible(box);
    EXPECT_EQ(picker->role(), QAccessible::ComboBox);
    EXPECT_EQ(picker->text(QAccessible::Name), "Language");
    EXPECT_EQ(picker->text(QAccessible::Value), "English");
    EXPECT_EQ(picker->childCount(), 1) << "its drop-down list";

    name = "语言";  // the view switched languages
    selected = 1;
    // The harness has no react function here, so the tick is only logged and serves to refresh the
    // view. The interface fetched before is read again, which requires the same combo box to be
    // updated in place.
    h.window->dispatch(tick());
    EXPECT_EQ(picker->text(QAccessible::Name), QString::fromUtf8("语言"));
    EXPECT_EQ(picker->text(QAccessible::Value), QString::fromUtf8("中文"));

    name.clear();  // nothing to say but the choice
    // With an empty name the picker must fall back to its current choice, not keep the previous
    // name.
    h.window->dispatch(tick());
    EXPECT_EQ(picker->text(QAccessible::Name), QString::fromUtf8("中文"));
}

TEST(QtAccessible, TextLabelsTheControlAfterItAlsoWhenThatControlIsReplaced) {
    bool editing = true;
    Harness h([&]() -> El {
        tk::Text label = text("Tom & Jerry");
        label.labels_next = true;
        El control =
            editing ? El(tk::TextField<Msg>{.placeholder = "https://default", .on_input = &input})
                    : El(button("Edit", press("edit")));
        return tk::Column<Msg>{{label, std::move(control), text("after")}};
    });
    // QLabel::text() returns the doubled '&' that Qt needs to show a single one, while the
    // accessible name below has it once.
    QLabel* label = h.with_text<QLabel>("Tom && Jerry");
    ASSERT_TRUE(label) << "a labelling text shows its '&' as written, not as a mnemonic";
    QLineEdit* field = h.all<QLineEdit>().at(0);
    EXPECT_EQ(name_of(field), "Tom & Jerry") << "not the placeholder";
    // Each relation pairs an interface with its kind; exactly one is expected, leading back to the
    // label's own widget.
    const auto relations = accessible(field)->relations(QAccessible::Label);
    ASSERT_EQ(relations.size(), 1);
    EXPECT_EQ(relations[0].first->object(), label);

    editing = false;
    h.window->dispatch(press("edit"));
    // Lets the replaced text field's deferred deletion run before the button is looked up. The
    // label pointer is used again afterwards, so the label itself must survive the change.
    Harness::settle();
    EXPECT_EQ(label->buddy(), h.all<QPushButton>().at(0));
    // The last text does not set labels_next, so it must not be tied to any control.
    EXPECT_FALSE(h.with_text<QLabel>("after")->buddy());
}

// Covers a symbol, a bar and a field with given names, plus a plain text that keeps its content as
// its name. For the field the given name replaces only the name: its text must still be readable
// as the value.
TEST(QtAccessible, NamesGivenInTheTreeReplaceWhatTheWidgetShows) {
    Harness h([] {
        return El(tk::Column<Msg>{{
            tk::Text{.content = "\u25CF", .accessible_name = "Running"},
            tk::Text{.content = "plain"},
            tk::ProgressBar{.value = 0.45f, .accessible_name = "Downloading 45%"},
            tk::TextField<Msg>{.value = "Download failed: reset", .accessible_name = "Error"},
        }});
    });
    EXPECT_EQ(name_of(h.with_text<QLabel>("\u25CF")), "Running");
    EXPECT_EQ(name_of(h.with_text<QLabel>("plain")), "plain");
    EXPECT_EQ(name_of(h.all<QProgressBar>().at(0)), "Downloading 45%");
    QLineEdit* field = h.all<QLineEdit>().at(0);
    EXPECT_EQ(name_of(field), "Error");
    EXPECT_EQ(accessible(field)->text(QAccessible::Value), "Download failed: reset");
}

}  // namespace
