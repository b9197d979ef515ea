#pragma once

// The Qt side of the application: how App, update, view and subscription are handed to the
// widget backend, the main window's settings, the built-in icon and the system's languages.
// Shared by the program, the screenshot tool and the demo walk-through.

#include <QIcon>
#include <expected>
#include <string>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/toolkit/qt/qt_backend.hpp"
#include "desktop/toolkit/qt/qt_settings.hpp"

class QApplication;

namespace skyloom {

inline constexpr const char* WINDOW_TITLE = "Skyloom";

toolkit::qt::Program<Message> app_program(App& app);

// The toolkit's settings, and the name of the desktop entry the package installs: on Wayland the
// windows' app id, by which the desktop shows the entry's name and icon for them.
void apply_application_settings(QApplication& application);

toolkit::qt::WindowSettings main_window_settings(QIcon icon);

// The built-in icon's pixels, decoded from the PNG compiled into the program. Safe on any
// thread, so the program decodes while it builds its window. The failure is the fatal text
// "Failed to load icon".
std::expected<toolkit::qt::RgbaImage, std::string> decode_builtin_icon();

// The window icon from those pixels, on the GUI thread. The failure is one of the two fatal
// texts, "Failed to load icon" (passed on) or "Failed to create icon".
std::expected<QIcon, std::string> builtin_icon(
    const std::expected<toolkit::qt::RgbaImage, std::string>& pixels);

// Both steps at once.
std::expected<QIcon, std::string> load_builtin_icon();

// The user's preferred UI languages as the system reports them, most preferred first.
std::vector<std::string> system_ui_languages();

}  // namespace skyloom
