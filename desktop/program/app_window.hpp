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

// The built-in icon's pixels, compiled into the program as they are (assets/icon.rgba, made from
// icon.png by scripts/icon-pixels.py): no image reader runs, so no image format plugin is
// loaded before the first frame. The failure is the fatal text "Failed to load icon".
inline constexpr int BUILTIN_ICON_SIDE = 256;
std::expected<toolkit::qt::RgbaImage, std::string> builtin_icon_pixels();

// The window icon from those pixels, on the GUI thread. The failure is one of the two fatal
// texts, "Failed to load icon" (passed on) or "Failed to create icon".
std::expected<QIcon, std::string> builtin_icon(
    const std::expected<toolkit::qt::RgbaImage, std::string>& pixels);

// Both steps at once.
std::expected<QIcon, std::string> load_builtin_icon();

// The user's preferred UI languages as the system reports them, most preferred first.
std::vector<std::string> system_ui_languages();

}  // namespace skyloom
