/*
 * Checks the main screen as a tree of plain elements, without opening a window. Each test fills an
 * App in the ready phase, calls view on it and compares parts of the returned tree with expected
 * texts, styles and messages. Most tests go through State and render, which hold just the fields
 * that matter here, while the one about an ended agent fills App directly because it needs the
 * supervision data. With no version installed the screen is a welcome form; otherwise it is a
 * column with a status card, a row of buttons and then any banners. Tests reach these parts by
 * their position in that column, so a new child before them shifts the indices.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/view.hpp"
#include "tests/ui/tree_search.hpp"

namespace skyloom {
namespace {

using namespace tree;
using toolkit::Align;
using toolkit::Length;
using toolkit::Padding;
using Strings = std::vector<std::string>;

// The defaults describe a stopped agent with nothing installed, in English, so a case names just
// what differs. Designated initializers must follow the order of declaration: a field moved here
// breaks the cases that name it.
struct State {
    std::optional<std::string> installed;
    bool running = false;
    std::optional<std::string> running_version;
    // Absent means that the connection state is not known yet. The card shows that the same way as
    // false, namely as connecting.
    std::optional<bool> connected;
    std::optional<std::string> action;
    std::optional<std::string> latest;
    Lang lang = Lang::En;
    bool installing = false;
};

// The App is gone when this returns while the tree is still read, so the elements must own their
// strings rather than point into the App.
Element render(const State& s) {
    App app;
    app.phase = Phase::Ready{};
    app.installed_version = s.installed;
    app.running = s.running;
    app.running_version = s.running_version;
    app.connected = s.connected;
    app.update_action = s.action;
    app.latest_version = s.latest;
    app.lang = s.lang;
    app.installing = s.installing;
    return view(app);
}

// The result refers into the tree, so callers keep root in a variable for as long as they read the
// column. A screen of another shape makes std::get throw, which fails the test; the two
// expectations let it go on.
const Column& main_column(const Element& root) {
    const auto& c = std::get<Container>(body_screen(root).node);
    EXPECT_EQ(c.width, Length::fill());
    EXPECT_EQ(c.align_x, Align::Center);
    return std::get<Column>(c.child->node);
}

TEST(WelcomeForm, OffersTheDownloadOnlyWhenAnUpdateIsPending) {
    struct Case {
        std::optional<std::string> action, latest;
        Strings texts_after_prompt;  // free-standing texts below "No client installed yet."
        Strings buttons;
        // Each case has to set this, because it is dereferenced without a check at the end of the
        // loop.
        std::optional<Message> message;
        bool installing = false;
    };
    const Strings download = {"⬇ Download & Install"};
    // An offer needs the action to be exactly update or force: Force with a capital, ok and an
    // absent action all lead to Check Updates, even with a latest version known. The version line
    // needs a latest version, so force without one shows the button alone. The last case has a
    // pending update but an installation already running, which withdraws the offer.
    const Case cases[] = {
        {"update", "1.4.0", {"Version 1.4.0 is ready to download."}, download, Message::Download{}},
        {"force", std::nullopt, {}, download, Message::Download{}},
        {std::nullopt, "1.4.0", {}, {"Check Updates"}, Message::CheckUpdates{}},
        {"ok", "1.4.0", {}, {"Check Updates"}, Message::CheckUpdates{}},
        {"Force", "1.4.0", {}, {"Check Updates"}, Message::CheckUpdates{}},
        {"update", "1.4.0", {}, {"Check Updates"}, Message::CheckUpdates{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.value_or("(absent)") + (c.installing ? ", installing" : ""));
        const Element root =
            render({.action = c.action, .latest = c.latest, .installing = c.installing});
        const Column& column = main_column(root);
        EXPECT_EQ(column.spacing, 8);
        EXPECT_EQ(column.align_x, Align::Center);
        EXPECT_EQ(column.children.at(0), Element(text("Welcome to Skyloom", 18)));
        EXPECT_EQ(column.children.at(1), Element(text("No client installed yet.", 13, MUTED)));
        EXPECT_EQ(column.children.at(2), Element(vspace(20)));
        Strings lines;
        for (const auto* t : all<toolkit::Text>(body_screen(root))) lines.push_back(t->content);
        // Drops the welcome line and the prompt, already compared above. What remains is
        // free-standing text, since button labels are not collected: the force case expects an
        // empty list although its button has a label.
        lines.erase(lines.begin(), lines.begin() + 2);
        EXPECT_EQ(lines, c.texts_after_prompt);
        EXPECT_EQ(button_labels(body_screen(root)), c.buttons);
        // The whole list is compared, so a second control that sends a message would fail here
        // too.
        EXPECT_EQ(messages(body_screen(root)), std::vector<Message>{*c.message});
    }
}

TEST(WelcomeForm, ButtonLooks) {
    const Element offered = render({.action = "update", .latest = "1.4.0"});
    EXPECT_TRUE(find_text(offered, "Version 1.4.0 is ready to download."));
    EXPECT_EQ(find_text(offered, "Version 1.4.0 is ready to download.")->size, 13);
    // Elements compare by value, so this covers label, padding, style and message at once.
    EXPECT_EQ(*find_button(offered, "⬇ Download & Install"),
              primary_button("⬇ Download & Install", Message::Download{}));
    // The tree needs a name of its own, because find_button returns a pointer that is used in
    // later statements.
    const Element nothing_pending = render({});
    const Button* check = find_button(nothing_pending, "Check Updates");
    ASSERT_TRUE(check);
    // No style is given in the expected button, so the comparison also fails if Check Updates
    // gains the look of a primary button.
    EXPECT_EQ(*check, (Button{.label = text("Check Updates"),
                              .padding = Padding::vh(6, 20),
                              .on_press = Message::CheckUpdates{}}));
}

TEST(StatusCard, DotLabelColourAndVersionFollowTheAgent) {
    struct Case {
        const char* name;
        State state;
        const char* dot;
        const char* label;
        toolkit::Color color;
        std::optional<std::string> version;
    };
    // While the agent runs, the version shown is the running one, and if that is unknown none is
    // shown, even though 1.3.0 is installed. When it is stopped, the installed version is shown;
    // the leftover running version 1.2.0 and the connected flag in that case must have no effect
    // on label, colour or version.
    const Case cases[] = {
        {"running, unknown",
         {.installed = "1.3.0", .running = true, .running_version = "1.3.0"},
         "●",
         "Running · Connecting…",
         ACCENT,
         "v1.3.0"},
        {"running, connected",
         {.installed = "1.3.0", .running = true, .running_version = "1.3.0", .connected = true},
         "●",
         "Running · Connected",
         SUCCESS,
         "v1.3.0"},
        {"running, not connected",
         {.installed = "1.3.0", .running = true, .running_version = "1.3.0", .connected = false},
         "●",
         "Running · Connecting…",
         ACCENT,
         "v1.3.0"},
        {"running, version unknown",
         {.installed = "1.3.0", .running = true},
         "●",
         "Running · Connecting…",
         ACCENT,
         std::nullopt},
        {"stopped shows the installed version",
         {.installed = "1.3.0", .running_version = "1.2.0", .connected = true},
         "○",
         "Stopped",
         MUTED,
         "v1.3.0"},
        {"chinese",
         {.installed = "1.3.0",
          .running = true,
          .running_version = "1.3.0",
          .connected = true,
          .lang = Lang::Zh},
         "●",
         "运行中 · 已连接",
         SUCCESS,
         "v1.3.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Element root = render(c.state);
        const Column& column = main_column(root);
        EXPECT_EQ(column.spacing, 16);
        EXPECT_EQ(column.align_x, Align::Start);
        const auto& card = std::get<Container>(column.children.at(0).node);
        EXPECT_EQ(card.width, Length::fill());
        EXPECT_EQ(card.padding, Padding::all(16));
        EXPECT_EQ(card.style, card_style());
        const auto& lines = std::get<Column>(card.child->node);
        ASSERT_EQ(lines.children.size(), 1u);  // no end to explain
        const auto& row = std::get<Row>(lines.children.at(0).node);
        EXPECT_EQ(row.spacing, 6);
        EXPECT_EQ(row.align_y, Align::Center);
        toolkit::Text dot = text(c.dot, 14, c.color);
        dot.accessible_name = c.label;  // a screen reader reads the state, not the symbol
        std::vector<Element> expected = {dot, text(c.label, 14, c.color)};
        if (c.version) expected.push_back(text(*c.version, 12, MUTED));
        // Comparing the whole list also checks that nothing follows the label when the version is
        // unknown.
        EXPECT_EQ(row.children, expected);
    }
}

// Below the state: why the agent ended and what comes of it, then its last line on standard
// error; each on one line cut at the card's edge. The way back says which version runs again.
TEST(StatusCard, ExplainsAnEndThatIsNoStop) {
    using skyloom::AgentEnd;
    using skyloom::ExitStatus;
    // The set function changes the App directly before it is drawn, since State has no supervision
    // fields.
    struct Case {
        const char* name;
        std::function<void(App&)> set;
        Lang lang;
        Strings lines;
    };
    const Case cases[] = {
        {"exit status, restarting",
         [](App& a) {
             // A small code is shown in decimal alone; the large Windows code in the next case
             // gets its hexadecimal form as well.
             a.supervision.end = AgentEnd{.status = ExitStatus{ExitStatus::Kind::Code, 3},
                                          .last_error_line = "fatal: no token"};
             // Measured from the same fixed clock that the view reads, so exactly 3.5 s remain and
             // are shown as 4 s.
             a.supervision.restart_at = a.supervision.now() + std::chrono::milliseconds(3500);
         },
         Lang::En,
         {"Ended: exit status 3 · restarting in 4 s", "fatal: no token"}},
        {"windows status code, given up",
         [](App& a) {
             // 0xC0000135 is 3221225781 as an unsigned number; kept in a signed 32-bit integer it
             // would come out negative.
             a.supervision.end = AgentEnd{.status = ExitStatus{ExitStatus::Kind::Code, 0xC0000135}};
             a.supervision.gave_up = true;
         },
         Lang::En,
         {"Ended: exit status 3221225781 (0xC0000135) · not restarted after 5 ends in 10 minutes"}},
        {"signal",
         [](App& a) {
             // Neither a restart time nor giving up is set, so the line ends after the signal,
             // without a second half.
             a.supervision.end = AgentEnd{.status = ExitStatus{ExitStatus::Kind::Signal, 9}};
         },
         Lang::Zh,
         {"已退出：信号 9"}},
        {"launch failed",
         [](App& a) { a.supervision.end = AgentEnd{.launch_error = "Launch failed: x"}; },
         Lang::En,
         {"Ended: Launch failed: x"}},
        {"rolled back",
         [](App& a) {
             // The first version is the one that failed to start, the second the one running
             // again. No end is set here, so the message does not depend on one.
             a.supervision.rolled_back = skyloom::RolledBack{"1.4.0", "1.3.0"};
         },
         Lang::Zh,
         {"v1.4.0 未能启动 — 已恢复运行 v1.3.0。"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        app.phase = Phase::Ready{};
        app.installed_version = "1.3.0";
        app.lang = c.lang;
        const auto now = skyloom::AgentClock::now();
        // The clock stands still at one captured moment. It must be installed before c.set, which
        // computes the restart time from it; with a running clock the time left would shrink
        // between that call and the drawing.
        app.supervision.now = [now] { return now; };
        c.set(app);
        const Element root = view(app);
        const auto& card = std::get<Container>(main_column(root).children.at(0).node);
        const auto& lines = std::get<Column>(card.child->node);
        Strings shown;
        for (std::size_t i = 1; i < lines.children.size(); ++i) {
            const auto& line = std::get<toolkit::Text>(lines.children[i].node);
            EXPECT_TRUE(line.one_line);
            shown.push_back(line.content);
        }
        EXPECT_EQ(shown, c.lines);
    }
}

TEST(StatusForm, ButtonsAndBannersPerState) {
    struct Case {
        const char* name;
        State state;
        Strings buttons;  // every button on the screen, in order
        std::vector<Message> messages;
    };
    // Short names for the messages, so that the table below reads in the same order as its button
    // labels.
    const Message stop = Message::Stop{}, start = Message::Start{}, check = Message::CheckUpdates{},
                  download = Message::Download{}, restart = Message::Restart{};
    const Case cases[] = {
        {"stopped", {.installed = "1.0.0"}, {"▶ Start", "Check Updates"}, {start, check}},
        {"running",
         {.installed = "1.0.0", .running = true},
         {"■ Stop", "Check Updates"},
         {stop, check}},
        {"stopped, mandatory update",
         {.installed = "1.0.0", .action = "force"},
         {"Check Updates", "Download Update"},
         {check, download}},
        {"running, mandatory update",
         {.installed = "1.0.0", .running = true, .action = "force"},
         {"■ Stop", "Check Updates", "Download Update"},
         {stop, check, download}},
        {"stopped, offered update",
         {.installed = "1.0.0", .action = "update"},
         {"▶ Start", "Check Updates", "Download Update"},
         {start, check, download}},
        {"ok",
         {.installed = "1.0.0", .action = "ok"},
         {"▶ Start", "Check Updates"},
         {start, check}},
        {"case differs",
         {.installed = "1.0.0", .action = "Force"},
         {"▶ Start", "Check Updates"},
         {start, check}},
        {"version mismatch",
         {.installed = "1.3.0", .running = true, .running_version = "1.2.0"},
         {"■ Stop", "Check Updates", "Restart to v1.3.0"},
         {stop, check, restart}},
        {"mismatch and update",
         {.installed = "1.3.0", .running = true, .running_version = "1.2.0", .action = "update"},
         {"■ Stop", "Check Updates", "Restart to v1.3.0", "Download Update"},
         {stop, check, restart, download}},
        // A second installation would sweep away the first one's work.
        {"offered update while an installation runs",
         {.installed = "1.0.0", .action = "update", .installing = true},
         {"▶ Start", "Check Updates"},
         {start, check}},
        {"stopped with a stale running version",
         {.installed = "1.3.0", .running_version = "1.2.0"},
         {"▶ Start", "Check Updates"},
         {start, check}},
        {"a longer installed version is a mismatch",
         {.installed = "1.2.0.1", .running = true, .running_version = "1.2.0"},
         {"■ Stop", "Check Updates", "Restart to v1.2.0.1"},
         {stop, check, restart}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied into a variable, because the tree returned by render is a temporary that ends
        // with this statement.
        const Element screen = body_screen(render(c.state));
        EXPECT_EQ(button_labels(screen), c.buttons);
        // Labels and messages are checked as two lists in the same order, so together they tie
        // each button to what it sends.
        EXPECT_EQ(messages(screen), c.messages);
    }
}

TEST(StatusForm, ButtonLooks) {
    const Element running = render({.installed = "1.0.0", .running = true});
    // Stop is wider than Check Updates, with 24 pixels at the sides instead of 20, and carries the
    // danger style.
    EXPECT_EQ(*find_button(running, "■ Stop"), (Button{.label = text("■ Stop", std::nullopt, WHITE),
                                                       .padding = Padding::vh(6, 24),
                                                       .style = danger_button_style(),
                                                       .on_press = Message::Stop{}}));
    const Element stopped = render({.installed = "1.0.0", .lang = Lang::Zh});
    EXPECT_EQ(*find_button(stopped, "▶ 启动"), primary_button("▶ 启动", Message::Start{}));
    // Child 0 of the column is the status card and child 1 the row of buttons.
    const auto& button_row = std::get<Row>(main_column(stopped).children.at(1).node);
    EXPECT_EQ(button_row.spacing, 8);
    // Check Updates comes last in the row, so back() finds it whether or not another button stands
    // before it.
    EXPECT_EQ(button_row.children.back(), Element(Button{.label = text("检查更新"),
                                                         .padding = Padding::vh(6, 20),
                                                         .on_press = Message::CheckUpdates{}}));
}

TEST(RestartBanner, NamesBothVersions) {
    const Element root =
        render({.installed = "1.3.0", .running = true, .running_version = "1.2.0"});
    const Column& column = main_column(root);
    // Card, buttons and one banner. This stops the test if the banner is missing, before index 2
    // is read.
    ASSERT_EQ(column.children.size(), 3u);
    // The banner is built in full and compared as one value, so a change to its spacing, padding,
    // sizes or wording must be made here as well.
    const Container expected{
        .child = Column{.children = {Row{.children = {text("↑", std::nullopt, SUCCESS),
                                                      text("Update installed — running v1.2.0, "
                                                           "restart to apply v1.3.0.",
                                                           12, MUTED)},
                                         .spacing = 6},
                                     primary_button("Restart to v1.3.0", Message::Restart{})},
                        .spacing = 8},
        .padding = Padding::all(12),
        .width = Length::fill(),
        .style = restart_banner_style(),
    };
    EXPECT_EQ(column.children[2], Element(expected));
}

TEST(UpdateBanner, VariantsByAction) {
    struct Case {
        // With no latest version known, the banner leaves out its version line, as the first case
        // expects.
        std::optional<std::string> action, latest;
        const char* icon;
        const char* heading;
        toolkit::Color color, fill, border;
    };
    const Case cases[] = {
        {"force", std::nullopt, "⚠", "Update required", DANGER, ERROR_BG, ERROR_BORDER},
        {"force", "2.0.0", "⚠", "Update required", DANGER, ERROR_BG, ERROR_BORDER},
        {"update", "2.0.0", "↑", "Update available", SUCCESS, SUCCESS_BG, SUCCESS_BORDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading);
        // The agent is not running in these cases, so no restart banner appears and the update
        // banner is child 2.
        const Element root = render({.installed = "1.0.0", .action = c.action, .latest = c.latest});
        const Column& column = main_column(root);
        ASSERT_EQ(column.children.size(), 3u);
        const auto& banner = std::get<Container>(column.children[2].node);
        EXPECT_EQ(banner.padding, Padding::all(12));
        EXPECT_EQ(banner.width, Length::fill());
        // The fill comes first and the border second. Both are colours, so the compiler would not
        // notice them swapped.
        EXPECT_EQ(banner.style, banner_style(c.fill, c.border));
        std::vector<Element> expected = {Row{.children = {text(c.icon, std::nullopt, c.color),
                                                          text(c.heading, std::nullopt, c.color)},
                                             .spacing = 6}};
        // The order matters, because the children are compared as a list: heading row, then the
        // version if there is one, then the button.
        if (c.latest) expected.push_back(text("Version " + *c.latest, 12, MUTED));
        expected.push_back(primary_button("Download Update", Message::Download{}));
        const auto& inner = std::get<Column>(banner.child->node);
        EXPECT_EQ(inner.spacing, 4);
        EXPECT_EQ(inner.children, expected);
    }
}

}  // namespace
}  // namespace skyloom
