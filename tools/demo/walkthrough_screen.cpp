/*
 * Reads and drives a Qt window through the texts its widgets hold. wait_for_screen compares the
 * visible texts with an expectation over and over, letting Qt's events run between looks, and
 * click_button finds its target by label. Both list the visible texts when they fail. All of it
 * must run on the GUI thread, as it touches widgets directly.
 */
#include "tools/demo/walkthrough_screen.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <optional>

namespace demo {
namespace {

constexpr std::string_view ERROR_TITLE = "Something went wrong";
constexpr int POLL_MS = 20;

// A button's text as the user reads it: "&&" shows one "&", a lone "&" marks a shortcut.
std::string shown_label(const QPushButton* button) {
    const std::string raw = button->text().toStdString();
    std::string shown;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Skips the marker and keeps what follows: "&Start" reads "Start" and "A && B" reads "A &
        // B". A lone "&" at the very end has nothing to mark and is kept.
        if (raw[i] == '&' && i + 1 < raw.size()) ++i;
        shown += raw[i];
    }
    return shown;
}

std::string text_of(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
    if (auto* button = qobject_cast<QPushButton*>(widget)) return shown_label(button);
    if (auto* field = qobject_cast<QLineEdit*>(widget)) return field->text().toStdString();
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText().toStdString();
    return {};
}

// text_of gives an empty string both for an empty label and for a widget it cannot read; this
// tells them apart. The two lists of types have to stay the same.
bool has_text(QWidget* widget) {
    return qobject_cast<QLabel*>(widget) || qobject_cast<QPushButton*>(widget) ||
           qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget);
}

bool contains(const std::vector<std::string>& texts, std::string_view text) {
    // A widget's whole text must be equal: "v1.0.0" is not found in "orvo-cli v1.0.0".
    return std::ranges::find(texts, text) != texts.end();
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "\"" : ", \"") + text + "\"";
    return out.empty() ? "nothing" : out;
}

// What is wrong with the screen, or nothing when it meets the expectation.
std::optional<std::string> mismatch(const std::vector<std::string>& texts,
                                    const ScreenExpectation& expect) {
    std::vector<std::string> missing, unwanted;
    for (const auto& text : expect.shown)
        if (!contains(texts, text)) missing.push_back(text);
    for (const auto& text : expect.hidden)
        if (contains(texts, text)) unwanted.push_back(text);
    if (missing.empty() && unwanted.empty()) return std::nullopt;
    // Both kinds of trouble can be reported together, as in: missing "Stop"; still showing
    // "Start".
    std::string problem;
    if (!missing.empty()) problem = "missing " + quoted_list(missing);
    if (!unwanted.empty()) {
        if (!problem.empty()) problem += "; ";
        problem += "still showing " + quoted_list(unwanted);
    }
    return problem;
}

}  // namespace

std::vector<std::string> visible_texts(QWidget& window) {
    std::vector<std::string> texts;
    // findChildren searches the whole tree below the window, at any depth.
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // isVisible is false when a parent is hidden, but stays true for a widget that is merely
        // covered by another.
        if (widget->isVisible() && has_text(widget)) texts.push_back(text_of(widget));
    }
    return texts;
}

std::expected<void, std::string> wait_for_screen(QWidget& window, const ScreenExpectation& expect,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The screen is looked at before any event runs, so a screen that is shown only until the
    // first tick can still be seen.
    for (;;) {
        const auto texts = visible_texts(window);
        auto problem = mismatch(texts, expect);
        if (!problem) return {};
        // An error screen ends the wait at once instead of using up the timeout. It is tested
        // after the expectation, so a step may still expect the error title itself.
        if (contains(texts, ERROR_TITLE))
            return std::unexpected("the window shows an error: " + quoted_list(texts));
        // Tested after the look, so even a timeout of zero gets one look at the screen.
        if (std::chrono::steady_clock::now() >= deadline) {
            // The cast drops fractions: a timeout of 1500 ms is reported as 1 s.
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            return std::unexpected("not there after " + std::to_string(seconds) +
                                   " s: " + *problem + "; the screen shows " + quoted_list(texts));
        }
        // qWait keeps the event loop running; a plain sleep would block the very updates this loop
        // waits for.
        QTest::qWait(POLL_MS);
    }
}

std::expected<void, std::string> click_button(QWidget& window, std::string_view label) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (!button->isVisible() || shown_label(button) != label) continue;
        // Success means only that a visible button with this label was found and sent a click.
        // Whether the program reacted is for wait_for_screen to tell.
        QTest::mouseClick(button, Qt::LeftButton);
        return {};
    }
    return std::unexpected("no button \"" + std::string(label) + "\"; the screen shows " +
                           quoted_list(visible_texts(window)));
}

bool field_shows(QWidget& window, std::string_view text) {
    for (QLineEdit* field : window.findChildren<QLineEdit*>()) {
        if (field->isVisible() && field->text().toStdString() == text) return true;
    }
    return false;
}

std::expected<void, std::string> save_screenshot(QWidget& window,
                                                 const std::filesystem::path& file) {
    const QString name = QString::fromStdString(file.string());
    // grab renders the widget itself rather than copying the display, so it also works on the
    // offscreen platform.
    if (!window.grab().save(name, "PNG")) return std::unexpected("cannot write " + file.string());
    return {};
}

}  // namespace demo
