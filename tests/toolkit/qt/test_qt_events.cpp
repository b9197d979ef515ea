// User actions on real widgets become the messages stored in the tree, and a re-render keeps
// what the user is in the middle of: focus, cursor, an open drop-down.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <stdexcept>

#include "tests/toolkit/qt/qt_harness.hpp"

namespace {

using namespace qtest;

TEST(QtEvents, PressingAButtonDeliversItsMessage) {
    Harness h([] {
        return El(tk::Row<Msg>{{button("One", press("one")), button("Two", press("two")),
                                tk::Button<Msg>{.label = text("Off")}}});
    });
    QTest::mouseClick(h.with_text<QPushButton>("Two"), Qt::LeftButton);
    QTest::mouseClick(h.with_text<QPushButton>("One"), Qt::LeftButton);
    QTest::mouseClick(h.with_text<QPushButton>("Off"), Qt::LeftButton);
    EXPECT_EQ(h.log, (std::vector<Msg>{press("two"), press("one")}));
    EXPECT_FALSE(h.with_text<QPushButton>("Off")->isEnabled());
}

TEST(QtEvents, EnterInAFieldSendsItsSubmitMessage) {
    Harness h([] {
        return El(
            tk::TextField<Msg>{.value = "http://a", .on_input = &input, .on_submit = submit()});
    });
    QLineEdit* field = h.all<QLineEdit>().at(0);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(h.log, std::vector<Msg>{submit()});
}

// The view echoes the state, so every key re-renders; the field must be the same widget with
// its focus and cursor, never reset by a setText of the text it already shows.
TEST(QtEvents, TypingKeepsFocusAndCursorAcrossRerenders) {
    std::string value;
    Harness h([&] {
        return El(tk::Column<Msg>{{
            tk::TextField<Msg>{.value = value, .on_input = &input, .on_submit = submit()},
            text("chars: " + std::to_string(value.size())),
        }});
    });
    h.react = [&](const Msg& m) {
        if (m.kind == Msg::Kind::Input) value = m.text;
        return tk::qt::Command{};
    };
    QLineEdit* field = h.all<QLineEdit>().at(0);
    field->setFocus();
    QSignalSpy resets(field, &QLineEdit::textChanged);

    QTest::keyClicks(field, "hello");
    EXPECT_EQ(value, "hello");
    EXPECT_EQ(h.log.size(), 5u);
    EXPECT_EQ(h.log.back(), input("hello"));
    ASSERT_EQ(h.all<QLineEdit>().at(0), field);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->cursorPosition(), 5);
    EXPECT_NE(h.with_text<QLabel>("chars: 5"), nullptr);

    QTest::keyClick(field, Qt::Key_Home);
    QTest::keyClick(field, Qt::Key_Right);
    QTest::keyClick(field, Qt::Key_Right);
    QTest::keyClicks(field, "X");
    EXPECT_EQ(value, "heXllo");
    EXPECT_EQ(field->cursorPosition(), 3);
    EXPECT_TRUE(field->hasFocus());
    // Only the user's own edits changed the text: one change per typed character.
    EXPECT_EQ(resets.count(), 6);

    // A re-render from elsewhere (a timer tick) leaves selection and undo history alone.
    field->setSelection(0, 2);
    h.window->dispatch(tick());
    EXPECT_EQ(field->selectedText(), "he");
    EXPECT_TRUE(field->isUndoAvailable());
}

// An exception cannot pass through Qt's event loop; a handler that throws must not end the
// program, and the window goes on showing and sending.
// A field the user has just asked for (Edit) takes the focus, so the next keys land in it; one
// that was there already leaves the focus where the user put it.
TEST(QtEvents, AFieldThatAppearsOnRequestTakesTheFocus) {
    bool editing = false;
    Harness h([&] {
        tk::Column<Msg> column{{button("Edit", press("edit"))}};
        if (editing) {
            column.children.push_back(
                tk::TextField<Msg>{.value = "http://a", .on_input = &input, .takes_focus = true});
        } else {
            column.children.push_back(text("http://a"));
        }
        column.children.push_back(tk::TextField<Msg>{.value = "other", .on_input = &input});
        return El(std::move(column));
    });
    h.react = [&](const Msg& m) {
        if (m.kind == Msg::Kind::Press) editing = !editing;
        return tk::qt::Command{};
    };
    QPushButton* edit = h.with_text<QPushButton>("Edit");
    edit->setFocus();
    QTest::mouseClick(edit, Qt::LeftButton);
    QApplication::processEvents();
    QLineEdit* field = nullptr;
    for (QLineEdit* each : h.all<QLineEdit>())
        if (each->text() == "http://a") field = each;
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), field);
    QTest::keyClicks(QApplication::focusWidget(), "x");
    EXPECT_EQ(h.log.back(), input("http://ax"));
}

TEST(QtEvents, AHandlerThatThrowsLeavesTheWindowWorking) {
    int presses = 0;
    Harness h([&] {
        return El(tk::Column<Msg>{
            {text("presses " + std::to_string(presses)), button("Go", press("go"))}});
    });
    h.react = [&](const Msg&) -> tk::qt::Command {
        if (++presses == 1) throw std::runtime_error("the handler failed");
        return {};
    };
    QTest::mouseClick(h.with_text<QPushButton>("Go"), Qt::LeftButton);
    Harness::settle();
    EXPECT_NE(h.with_text<QLabel>("presses 1"), nullptr);
    QTest::mouseClick(h.with_text<QPushButton>("Go"), Qt::LeftButton);
    Harness::settle();
    EXPECT_NE(h.with_text<QLabel>("presses 2"), nullptr);
    EXPECT_EQ(h.log, (std::vector<Msg>{press("go"), press("go")}));
}

TEST(QtEvents, FieldWithoutMessagesIsReadOnlyAndSendsNothing) {
    Harness h([] { return El(tk::TextField<Msg>{.value = "fixed"}); });
    QLineEdit* field = h.all<QLineEdit>().at(0);
    field->setFocus();
    QTest::keyClicks(field, "abc");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), "fixed");
    EXPECT_TRUE(h.log.empty());
}

El picker_view(std::size_t selected, int ticks) {
    return tk::Column<Msg>{{
        tk::PickList<Msg>{
            .options = {"English", "中文"}, .selected = selected, .on_select = &select},
        text("ticks " + std::to_string(ticks)),
    }};
}

TEST(QtEvents, OpenDropDownSurvivesRerenderAndChoosingSendsSelect) {
    int ticks = 0;
    std::size_t selected = 0;
    Harness h([&] { return picker_view(selected, ticks); });
    h.react = [&](const Msg& m) {
        if (m.kind == Msg::Kind::Tick) ++ticks;
        if (m.kind == Msg::Kind::Select) selected = m.index;
        return tk::qt::Command{};
    };
    QComboBox* box = h.all<QComboBox>().at(0);
    QSignalSpy resets(box->model(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(box->model(), &QAbstractItemModel::rowsRemoved);

    box->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->view()->isVisible(); }, 5000));
    for (int i = 0; i < 3; ++i) h.window->dispatch(tick());
    Harness::settle();
    EXPECT_NE(h.with_text<QLabel>("ticks 3"), nullptr);
    EXPECT_TRUE(box->view()->isVisible());
    EXPECT_EQ(resets.count() + removed.count(), 0);
    EXPECT_EQ(h.log.size(), 3u);  // opening sent nothing

    QTest::keyClick(box->view(), Qt::Key_Down);
    QTest::keyClick(box->view(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.log.empty() && h.log.back() == select(1); }, 5000));
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(h.all<QComboBox>().at(0), box);
}

struct Texts {
    std::string title, action, hint;
};

TEST(QtEvents, ChoosingALanguageSwitchesEveryTextInPlace) {
    const Texts en{"Skyloom", "Connect", "Server address"};
    const Texts zh{"Skyloom 岚雀", "连接", "服务器地址"};
    std::size_t lang = 0;
    Harness h([&] {
        const Texts& t = lang == 0 ? en : zh;
        return El(tk::Column<Msg>{{
            tk::Row<Msg>{{text(t.title), tk::PickList<Msg>{.options = {"English", "中文"},
                                                           .selected = lang,
                                                           .on_select = &select}}},
            tk::TextField<Msg>{.placeholder = t.hint, .on_input = &input},
            button(t.action, press("connect")),
        }});
    });
    h.react = [&](const Msg& m) {
        if (m.kind == Msg::Kind::Select) lang = m.index;
        return tk::qt::Command{};
    };
    QLabel* title = h.with_text<QLabel>("Skyloom");
    QPushButton* action = h.with_text<QPushButton>("Connect");
    QComboBox* box = h.all<QComboBox>().at(0);
    box->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->view()->isVisible(); }, 5000));
    QTest::keyClick(box->view(), Qt::Key_Down);
    QTest::keyClick(box->view(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lang == 1; }, 5000));

    EXPECT_EQ(title->text(), QString::fromUtf8("Skyloom 岚雀"));
    EXPECT_EQ(action->text(), QString::fromUtf8("连接"));
    EXPECT_EQ(action->accessibleName(), QString::fromUtf8("连接"));
    EXPECT_EQ(h.all<QLineEdit>().at(0)->placeholderText(), QString::fromUtf8("服务器地址"));
    EXPECT_EQ(box->currentText(), QString::fromUtf8("中文"));
    EXPECT_EQ(h.with_text<QLabel>(QString::fromUtf8("Skyloom 岚雀")), title);
}

// Same kind at the same position keeps its widget; another kind replaces it; surplus children
// go and missing ones are added.
TEST(QtEvents, ReconcileKeepsSameKindAndReplacesOtherKinds) {
    bool second = false;
    Harness h([&] {
        if (!second) {
            return El(tk::Column<Msg>{{text("a"), button("b", press("b")),
                                       tk::TextField<Msg>{.value = "c", .on_input = &input}}});
        }
        return El(tk::Column<Msg>{{button("a2", press("a2")), button("b2", press("b2"))}});
    });
    h.react = [&](const Msg& m) {
        if (m == press("b")) second = true;
        return tk::qt::Command{};
    };
    QPushButton* b = h.with_text<QPushButton>("b");
    QTest::mouseClick(b, Qt::LeftButton);  // the clicked button's own view changes under it
    Harness::settle();

    EXPECT_EQ(h.with_text<QPushButton>("b2"), b);
    EXPECT_NE(h.with_text<QPushButton>("a2"), nullptr);
    EXPECT_TRUE(h.all<QLabel>().empty());
    EXPECT_TRUE(h.all<QLineEdit>().empty());
    auto order = h.all<QPushButton>();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_LT(h.rect_of(h.with_text<QPushButton>("a2")).top(), h.rect_of(b).top());

    QTest::mouseClick(h.with_text<QPushButton>("a2"), Qt::LeftButton);
    EXPECT_EQ(h.log.back(), press("a2"));
}

// A button whose message replaces it with another kind is deleted only after its click
// handler has returned.
TEST(QtEvents, ControlReplacedByItsOwnMessageIsSafe) {
    bool done = false;
    Harness h([&] { return done ? El(text("done")) : El(button("finish", press("finish"))); });
    h.react = [&](const Msg&) {
        done = true;
        return tk::qt::Command{};
    };
    QTest::mouseClick(h.with_text<QPushButton>("finish"), Qt::LeftButton);
    Harness::settle();
    EXPECT_NE(h.with_text<QLabel>("done"), nullptr);
    EXPECT_TRUE(h.all<QPushButton>().empty());
}

}  // namespace
