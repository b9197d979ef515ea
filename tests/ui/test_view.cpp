/*
 * Renders an App into an element tree with view() and checks that tree as plain data, with no
 * window involved. Most tests set a phase, a language or other App fields, render, then reach the
 * part they want through the helpers of tests/ui/tree_search.hpp. Buttons and fields hold messages
 * as comparable values, so a test can check what a press would send without handling it. Helpers
 * return pointers and references into the rendered tree, so a test that keeps one past a single
 * statement first stores the tree in a local `root`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "desktop/app/app.hpp"
#include "desktop/app/error_phase.hpp"
#include "desktop/ui/screens.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/view.hpp"
#include "launcher/data/config.hpp"
#include "tests/ui/tree_search.hpp"

namespace skyloom {
namespace {

using namespace tree;
using toolkit::Align;
using toolkit::Length;
using toolkit::Padding;

// Returns a reference into `root`, so a call on a temporary tree is good just until the end of
// that statement. If the footer held anything other than a plain text, std::get would throw and
// the test would fail.
const toolkit::Text& footer_text(const Element& root) {
    return std::get<toolkit::Text>(frame_part(root, 4).child->node);
}

TEST(Frame, HeaderRulesBodyAndFooter) {
    App app;
    app.phase = Phase::Checking{};
    const Element root = view(app);
    const auto& column = std::get<Column>(root.node);
    // Fatal on a mismatch, because the lines below index the children directly. The same pattern
    // guards the other indexed lists in these tests.
    ASSERT_EQ(column.children.size(), 5u);
    EXPECT_EQ(column.spacing, 0);
    EXPECT_TRUE(column.children[1].get_if<toolkit::Rule>());
    EXPECT_TRUE(column.children[3].get_if<toolkit::Rule>());

    const Container& header = frame_part(root, 0);
    EXPECT_EQ(header.padding, Padding::vh(12, 16));
    const auto& row = std::get<Row>(header.child->node);
    EXPECT_EQ(row.spacing, 8);
    EXPECT_EQ(row.align_y, Align::Center);
    ASSERT_EQ(row.children.size(), 3u);
    EXPECT_EQ(row.children[0],
              Element(toolkit::Text{.content = "Skyloom", .size = 20, .color = ACCENT}));
    // The filling space takes up the free width between title and picker, which pushes the picker
    // to the far end of the row.
    EXPECT_EQ(row.children[1], Element(toolkit::Space{.width = Length::fill()}));
    const auto& picker = std::get<PickList>(row.children[2].node);
    EXPECT_EQ(picker.options, (std::vector<std::string>{"English", "中文"}));
    EXPECT_EQ(picker.text_size, 12);
    EXPECT_EQ(picker.padding, Padding::vh(4, 8));
    EXPECT_EQ(picker.accessible_name, "Language");

    const Container& body = frame_part(root, 2);
    EXPECT_EQ(body.width, Length::fill());
    EXPECT_EQ(body.height, Length::fill());
    EXPECT_EQ(body.padding, Padding::vh(16, 24));
    EXPECT_FALSE(body.style);

    const Container& footer = frame_part(root, 4);
    EXPECT_EQ(footer.padding, Padding::vh(6, 16));
    EXPECT_EQ(footer.width, Length::shrink());
    EXPECT_EQ(footer_text(root).size, 11);
    EXPECT_EQ(footer_text(root).color, MUTED);
}

TEST(Frame, FooterNamesTheAgentVersionOnlyWhenInstalled) {
    for (Lang lang : {Lang::En, Lang::Zh}) {
        // A fresh App has no installed version, so the first check sees the desktop version alone.
        // The text is the same in both languages.
        App app;
        app.lang = lang;
        EXPECT_EQ(footer_text(view(app)).content, "desktop v1.0.99");
        app.installed_version = "2.3.1";
        EXPECT_EQ(footer_text(view(app)).content, "desktop v1.0.99 \u00B7 orvo-cli v2.3.1");
    }
}

TEST(Frame, LanguagePickerShowsAndSendsTheLanguage) {
    App app;
    // Renders anew on each call, so a change to `app.lang` shows up in the next picker(). The
    // lambda returns the PickList by value, since the tree it was found in is gone once the return
    // statement ends.
    const auto picker = [&] { return *all<PickList>(view(app)).at(0); };
    EXPECT_EQ(picker().selected, 0u);
    app.lang = Lang::Zh;
    EXPECT_EQ(picker().selected, 1u);
    EXPECT_EQ(picker().accessible_name, "语言");
    EXPECT_TRUE(find_text(view(app), "Skyloom 岚雀"));
    ASSERT_TRUE(picker().on_select);
    // The index passed in is the position in `options`: 0 is English and 1 is 中文. Reordering the
    // options without the languages behind them would break these two checks.
    EXPECT_EQ(picker().on_select(0), Message(Message::LangSelected{Lang::En}));
    EXPECT_EQ(picker().on_select(1), Message(Message::LangSelected{Lang::Zh}));
}

TEST(Frame, CenteredAndPrimaryButtonBuildingBlocks) {
    const Container c = centered(Column{.spacing = 3});
    EXPECT_EQ(c.width, Length::fill());
    EXPECT_EQ(c.height, Length::fill());
    EXPECT_EQ(c.align_x, Align::Center);
    EXPECT_EQ(c.align_y, Align::Start);
    // The space around a screen comes from the frame's body container, 16 by 24 as checked above.
    // Padding here would add to it on each screen that uses `centered`.
    EXPECT_EQ(c.padding, Padding{});
    EXPECT_FALSE(c.style);

    const Button b = primary_button("Go", Message::Pair{});
    EXPECT_EQ(b.label, (toolkit::Text{.content = "Go", .color = WHITE}));
    EXPECT_EQ(b.padding, Padding::vh(6, 24));
    EXPECT_EQ(b.style, primary_button_style());
    EXPECT_EQ(b.on_press, Message(Message::Pair{}));
}

// The column that `centered` wraps, for screens built with it.
const Column& centered_column(const Element& root) {
    // The two checks here don't stop the caller, but a body that isn't a Container, or doesn't
    // wrap a Column, throws from std::get and ends the test. The error screen is a bare Column and
    // so can't be read through this helper.
    const auto& c = std::get<Container>(body_screen(root).node);
    EXPECT_EQ(c.align_x, Align::Center);
    EXPECT_EQ(c.width, Length::fill());
    return std::get<Column>(c.child->node);
}

TEST(SetupScreen, ShowsTheAddressInAPanelWithEdit) {
    // No phase is set: a fresh App starts on the setup screen, and the tests of this screen rely
    // on that.
    App app;
    app.server_url = "example.org/ ";  // shown exactly as held
    const Element root = view(app);
    const Column& column = centered_column(root);
    EXPECT_EQ(column.spacing, 6);
    EXPECT_EQ(column.align_x, Align::Center);
    // Title, gap, prompt, gap, label, address panel, gap and button. The panel at index 5 is
    // compared last, against a tree built below.
    ASSERT_EQ(column.children.size(), 8u);
    EXPECT_EQ(column.children[0],
              Element(toolkit::Text{.content = "Skyloom", .size = 24, .color = ACCENT}));
    EXPECT_EQ(column.children[1], Element(vspace(4)));
    EXPECT_EQ(column.children[2], Element(text("Confirm your server to get started", 13, MUTED)));
    EXPECT_EQ(column.children[3], Element(vspace(20)));
    toolkit::Text label = text("Server URL", 12, MUTED);
    label.labels_next = true;  // names the address panel or field for screen readers
    EXPECT_EQ(column.children[4], Element(label));
    EXPECT_EQ(column.children[6], Element(vspace(8)));
    EXPECT_EQ(column.children[7], Element(primary_button("Connect", Message::ConfirmServer{})));

    // Built in full and compared in one step, so a change to the text, the Edit button, the
    // spacing or the style of the panel fails the test. The address keeps its slash and trailing
    // space, which shows that the view doesn't tidy what the user entered.
    const Container expected_panel{
        .child = Row{.children = {toolkit::Text{.content = "example.org/ ",
                                                .size = 13,
                                                .color = MUTED,
                                                .width = Length::fill(),
                                                .one_line = true},
                                  Button{.label = text("Edit", 12, ACCENT),
                                         .padding = Padding::vh(4, 12),
                                         .style = outline_button_style(),
                                         .on_press = Message::EditServer{}}},
                     .spacing = 8,
                     .align_y = Align::Center},
        .padding = Padding::vh(4, 8),
        .width = Length::fixed(320),
        .style = panel_style(),
    };
    EXPECT_EQ(column.children[5], Element(expected_panel));
    // Until Edit is pressed the address is text, not an input.
    EXPECT_TRUE(all<TextField>(root).empty());
}

TEST(SetupScreen, EditingShowsAFieldWhoseEnterEqualsConnect) {
    App app;
    app.editing_server = true;
    app.server_url = "https://my.host";
    const Element root = view(app);
    const auto fields = all<TextField>(root);
    ASSERT_EQ(fields.size(), 1u);
    const TextField& f = *fields[0];
    EXPECT_EQ(f.placeholder, orvo::DEFAULT_SERVER_URL);
    EXPECT_EQ(f.value, "https://my.host");
    EXPECT_FALSE(f.size);
    EXPECT_EQ(f.width, Length::fixed(320));
    EXPECT_EQ(f.padding, Padding::vh(8, 12));
    EXPECT_FALSE(f.style);
    ASSERT_TRUE(f.on_input);
    EXPECT_EQ(f.on_input("https://x"), Message(Message::ServerUrlChanged{"https://x"}));
    // Compared with the button's own message instead of a spelled-out one, so Enter and Connect
    // can't drift apart even if the message changes.
    EXPECT_EQ(f.on_submit, find_button(root, "Connect")->on_press);
    EXPECT_FALSE(find_button(root, "Edit"));
    // It appears because the user pressed Edit: what they type next goes into it.
    EXPECT_TRUE(f.takes_focus);
}

// When no browser could be started, the pairing screen says so above the address to copy.
TEST(PairingScreen, ABrowserThatCannotBeOpenedIsSaid) {
    for (const Lang lang : {Lang::En, Lang::Zh}) {
        const Texts& t = texts(lang);
        for (const bool failed : {false, true}) {
            App app;
            app.lang = lang;
            app.phase = Phase::Pairing{.url = "https://p.example/x", .browser_failed = failed};
            const Element root = view(app);
            // Looks the line up by its translated text, so it must be a free-standing text of its
            // own; find_text doesn't search button labels or field values. A null result is the
            // expected outcome when the browser did start.
            const toolkit::Text* said = find_text(root, t.no_browser);
            EXPECT_EQ(said != nullptr, failed);
            if (said) {
                EXPECT_EQ(said->color, DANGER);
            }
        }
    }
}

TEST(DownloadPercent, TruncatesAndSaturates) {
    struct Case {
        float progress;
        std::uint32_t pct;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The fraction is multiplied by 100 and cut, not rounded: 0.999 gives 99, so 100 isn't shown
    // early. 0.29f lies just under 0.29, yet its product rounds to 29 in float; the same sum in
    // double would be cut to 28. Negative values and NaN give 0, and values too large stop at
    // 4294967295. The last case is at the edge: 42949672 times 100 would fit as an integer, but
    // the nearest float is 4294967296, one past the maximum.
    const Case cases[] = {
        {0.0f, 0},   {0.456f, 45},       {0.999f, 99},         {0.29f, 29},
        {1.0f, 100}, {1.2f, 120},        {-0.5f, 0},           {std::nanf(""), 0},
        {-inf, 0},   {inf, 4294967295u}, {1e30f, 4294967295u}, {42949672.0f, 4294967295u},
    };
    for (const Case& c : cases) EXPECT_EQ(download_percent(c.progress), c.pct) << c.progress;
}

TEST(DownloadingScreen, PercentageBarAndVersion) {
    struct Case {
        float progress;
        const char* line;
        float bar;
    };
    // The text and the bar treat odd progress differently. At 1.2 the line says 120% while the bar
    // stops at 1.0; at -0.3 both show zero. NaN must become 0 for the bar too, since a NaN value
    // would not compare equal to anything.
    const Case cases[] = {
        {0.0f, "Downloading orvo-cli... 0%", 0.0f},
        {0.456f, "Downloading orvo-cli... 45%", 0.456f},
        {1.0f, "Downloading orvo-cli... 100%", 1.0f},
        {1.2f, "Downloading orvo-cli... 120%", 1.0f},
        {-0.3f, "Downloading orvo-cli... 0%", 0.0f},
        {std::nanf(""), "Downloading orvo-cli... 0%", 0.0f},
    };
    for (const Case& c : cases) {
        App app;
        app.phase = Phase::Downloading{};
        app.download_progress = c.progress;
        const Element root = view(app);
        const Column& column = centered_column(root);
        EXPECT_EQ(column.spacing, 8);
        EXPECT_EQ(column.align_x, Align::Center);
        ASSERT_EQ(column.children.size(), 2u) << "no version line without a latest version";
        EXPECT_EQ(column.children[0], Element(text(c.line, std::nullopt, MUTED)));
        // The bar's accessible name is the same line that is shown above it, percentage included.
        EXPECT_EQ(column.children[1],
                  Element(toolkit::ProgressBar{
                      .min = 0, .max = 1, .value = c.bar, .accessible_name = c.line}));
    }
    // With a latest version known, a third child appears below the bar. Progress is left at its
    // default, which reads as 0%.
    App app;
    app.phase = Phase::Downloading{};
    app.latest_version = "1.4.0";
    app.lang = Lang::Zh;
    const Element root = view(app);
    EXPECT_TRUE(find_text(root, "正在下载 orvo-cli... 0%"));
    EXPECT_EQ(centered_column(root).children.at(2), Element(text("版本 1.4.0", 12, MUTED)));
}

TEST(StatusLineScreens, CheckingAndConnecting) {
    struct Case {
        Phase phase;
        Lang lang;
        const char* line;
    };
    // Pairing built without an address still shows a status line, since there is no page to open
    // yet. The full pairing screen, tested further down, needs the address.
    const Case cases[] = {
        {Phase::Checking{}, Lang::En, "⟳ Checking for updates..."},
        {Phase::Checking{}, Lang::Zh, "⟳ 正在检查更新..."},
        {Phase::Pairing{}, Lang::En, "⟳ Connecting..."},
    };
    for (const Case& c : cases) {
        App app;
        app.phase = c.phase;
        app.lang = c.lang;
        const Element root = view(app);
        const Column& column = centered_column(root);
        EXPECT_EQ(column.spacing, 8);
        ASSERT_EQ(column.children.size(), 1u);
        EXPECT_EQ(column.children[0], Element(text(c.line, std::nullopt, MUTED)));
        // Looks at the body alone: nothing there can be pressed or submitted while the app is
        // busy.
        EXPECT_TRUE(messages(body_screen(root)).empty());
    }
}

TEST(ReadyToPairScreen, HeadingPromptAndPairButton) {
    App app;
    app.phase = Phase::ReadyToPair{};
    const Element root = view(app);
    const Column& column = centered_column(root);
    EXPECT_EQ(column.spacing, 6);
    EXPECT_EQ(column.align_x, Align::Center);
    // Comparing the whole list checks the number and order of the children as well as their
    // content.
    EXPECT_EQ(
        column.children,
        (std::vector<Element>{text("Ready to pair", 18), vspace(4),
                              text("Connect this device to your Skyloom account", 13, MUTED),
                              vspace(20), primary_button("Pair this device", Message::Pair{})}));
}

TEST(PairingScreen, OpenAndCopySendTheShownAddress) {
    const std::string url = "https://pair.example/device?code=AB12";
    App app;
    // Giving the phase an address is what switches the body from the Connecting line to the
    // pairing page.
    app.phase = Phase::Pairing{url};
    const Element root = view(app);
    const Column& column = centered_column(root);
    EXPECT_EQ(column.spacing, 4);
    ASSERT_EQ(column.children.size(), 9u);
    EXPECT_EQ(column.children[0], Element(text("Confirm in your browser", 16)));
    EXPECT_EQ(column.children[2],
              Element(text("Click below to open the pairing page, then approve this device.", 12,
                           MUTED)));
    EXPECT_EQ(column.children[8], Element(text("Waiting for confirmation...", 12, MUTED)));

    const auto fields = all<TextField>(root);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(*fields[0], (TextField{.value = url,
                                     .size = 11,
                                     .width = Length::fixed(300),
                                     .padding = Padding::vh(4, 6),
                                     .style = url_field_style(),
                                     .accessible_name = "Pairing page address"}));  // read-only
    const Button* copy = find_button(root, "Copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->label, text("Copy", 10, ACCENT));
    EXPECT_EQ(copy->padding, Padding::vh(2, 8));
    EXPECT_EQ(copy->style, link_button_style());
    // Both messages carry the address itself, so what is copied or opened is exactly what the
    // field shows.
    EXPECT_EQ(copy->on_press, Message(Message::CopyPairingUrl{url}));
    EXPECT_EQ(find_button(root, "Open pairing page")->on_press,
              Message(Message::OpenPairingPage{url}));
}

TEST(ErrorScreen, TopLeftColumnWithReadOnlyMessageCopyAndRetry) {
    const std::string message = "Download failed: connection refused";
    App app;
    app.phase = Phase::Error{message};
    const Element root = view(app);
    // Unlike the other screens tested here, this one isn't wrapped by `centered`: the Column is
    // the body's direct child, so it starts at the top left. The message sits in a field without
    // input or submit handlers, and its heading doubles as the field's accessible name. With no
    // installed version set, the button row ends at Retry.
    const Column expected{
        .children = {vspace(20),
                     Row{.children = {text("⚠", 16, DANGER),
                                      text("Something went wrong", 13, DANGER)},
                         .spacing = 8,
                         .align_y = Align::Center},
                     vspace(6),
                     TextField{.value = message,
                               .size = 13,
                               .width = Length::fill(),
                               .padding = Padding::vh(6, 8),
                               .style = error_field_style(),
                               .accessible_name = "Something went wrong"},
                     vspace(8),
                     Row{.children = {Button{.label = text("Copy", 12, ACCENT),
                                             .padding = Padding::vh(4, 12),
                                             .style = outline_button_style(),
                                             .on_press = Message::CopyError{message}},
                                      Button{.label = text("Retry", 12),
                                             .padding = Padding::vh(4, 16),
                                             .on_press = Message::CheckUpdates{}}},
                         .spacing = 8}},
    };
    EXPECT_EQ(body_screen(root), Element(expected));
}

TEST(ErrorScreen, ContinueFollowsRetryOnlyAfterAFailedCheckWithAnAgentInstalled) {
    struct Case {
        bool from_update_check;
        bool installed;
        bool offers_continue;
    };
    // The first row meets both conditions; each of the others drops one of them, which shows that
    // neither is enough alone.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case& c : cases) {
        for (Lang lang : {Lang::En, Lang::Zh}) {
            SCOPED_TRACE(testing::Message() << c.from_update_check << c.installed << int(lang));
            App app;
            app.lang = lang;
            app.phase = Phase::Error{.message = "Failed to check for updates: refused",
                                     .from_update_check = c.from_update_check};
            if (c.installed) app.installed_version = "1.0.0";
            const Element root = view(app);
            const auto buttons = all<Button>(root);
            // Counts over the whole frame, which works because the header and footer hold no
            // Button; the language picker is a PickList. Copy and Retry make two, and Continue
            // makes three.
            ASSERT_EQ(buttons.size(), c.offers_continue ? 3u : 2u);
            if (!c.offers_continue) continue;
            const Button expected{.label = text(lang == Lang::En ? "Continue" : "继续", 12),
                                  .padding = Padding::vh(4, 16),
                                  .on_press = Message::ContinueOffline{}};
            // Buttons are collected in tree order, so the last one found is the one placed after
            // Retry.
            EXPECT_EQ(*buttons.back(), expected);
        }
    }
}

// A text from outside can be far longer than anyone reads: the field shows its start, cut
// between two characters, and Copy copies it whole.
TEST(ErrorScreen, LongMessageIsShownCutAndCopiedWhole) {
    // The limit counts characters, not bytes: 错 takes three bytes in UTF-8 but uses up one of
    // `max`.
    const std::size_t max = skyloom::MAX_SHOWN_CHARACTERS;
    std::string max_chinese;
    for (std::size_t i = 0; i < max; ++i) max_chinese += "错";
    // Each pair is the stored message and what the field shows. Exactly `max` characters stay
    // whole; one more is cut to `max` followed by an ellipsis, so the shown text can reach max +
    // 1. The fourth case puts a three-byte character in the last place kept, where a cut by bytes
    // would split it. In the last, the prefix "Server error: " is 14 characters long, which leaves
    // max - 14 for the rest.
    const std::pair<std::string, std::string> cases[] = {
        {"Server error: \"denied\"", "Server error: \"denied\""},
        {max_chinese, max_chinese},
        {max_chinese + "x", max_chinese + "…"},
        {std::string(max - 1, 'a') + "错误", std::string(max - 1, 'a') + "错…"},
        {"Server error: " + std::string(1 << 20, 'e'),
         "Server error: " + std::string(max - 14, 'e') + "…"},
    };
    for (const auto& [held, shown] : cases) {
        // A short prefix is enough to label a failure; the last message is over a megabyte long.
        SCOPED_TRACE(held.substr(0, 40));
        App app;
        app.phase = Phase::Error{held};
        const Element root = view(app);
        EXPECT_EQ(all<TextField>(root).at(0)->value, shown);
        EXPECT_EQ(find_button(root, "Copy")->on_press, Message(Message::CopyError{held}));
    }
}

TEST(ErrorScreen, SwitchingLanguageKeepsTheStoredMessage) {
    // The heading is looked up again on each render, but the message was put into words when the
    // error happened and is stored as text. It therefore stays in Chinese after the switch, both
    // in the field and in what Copy sends.
    const std::string message = "未找到 orvo-cli：C:\\A\\orvo-cli.exe";
    App app;
    app.lang = Lang::Zh;
    app.phase = Phase::Error{message};
    EXPECT_TRUE(find_text(view(app), "出错了"));
    app.lang = Lang::En;
    const Element root = view(app);
    EXPECT_TRUE(find_text(root, "Something went wrong"));
    EXPECT_FALSE(find_text(root, "出错了"));
    EXPECT_EQ(all<TextField>(root).at(0)->value, message);
    EXPECT_EQ(find_button(root, "Copy")->on_press, Message(Message::CopyError{message}));
    EXPECT_TRUE(find_button(root, "Retry"));
}

TEST(AllScreens, EveryButtonSendsAMessage) {
    // Pairing is listed twice because its two forms draw different screens, with and without an
    // address. A new phase has to be added here by hand to be covered.
    const Phase phases[] = {Phase::Setup{},       Phase::Checking{},        Phase::Downloading{},
                            Phase::ReadyToPair{}, Phase::Pairing{},         Phase::Pairing{"u"},
                            Phase::Ready{},       Phase::Error{"it failed"}};
    for (const Phase& phase : phases) {
        // An installed version can add to what a screen offers, such as Continue after a failed
        // check, so each phase is drawn both ways.
        for (bool installed : {false, true}) {
            App app;
            app.phase = phase;
            if (installed) app.installed_version = "1.0.0";
            const Element root = view(app);
            // Screens without buttons, such as Checking, pass with nothing to check.
            for (const Button* b : all<Button>(root)) {
                EXPECT_TRUE(b->on_press) << b->label.content;
            }
        }
    }
}

}  // namespace
}  // namespace skyloom
