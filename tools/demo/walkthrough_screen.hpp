#pragma once

// Reading and operating the real window the way a user does: by the texts it shows and the
// buttons it offers.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace demo {

// What a step waits for: texts that must be on the screen, each equal to the whole text of a
// visible label, button, field or drop-down, and texts that must not be.
struct ScreenExpectation {
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

// The texts of every visible label, button, field and drop-down, in creation order.
std::vector<std::string> visible_texts(QWidget& window);

// Lets the window's timer and events run until the screen meets `expect`. An error screen
// ends the wait at once. The failure says what was missing and what the screen showed.
std::expected<void, std::string> wait_for_screen(QWidget& window, const ScreenExpectation& expect,
                                                 std::chrono::milliseconds timeout);

// Clicks the visible button whose text is exactly `label`.
std::expected<void, std::string> click_button(QWidget& window, std::string_view label);

// Whether a visible field shows exactly `text`.
bool field_shows(QWidget& window, std::string_view text);

std::expected<void, std::string> save_screenshot(QWidget& window,
                                                 const std::filesystem::path& file);

}  // namespace demo
