#pragma once

// Window and toolkit settings for the program's one window, and the window icon from RGBA
// pixels.

#include <QIcon>
#include <QStringList>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QWidget;

namespace toolkit::qt {

struct WindowSettings {
    std::string title;
    int width = 560;  // inner size at opening, logical pixels
    int height = 320;
    int min_width = 560;
    int min_height = 320;
    bool resizable = true;
    std::optional<QIcon> icon;
};

// Title, size, minimum size, resizing and icon. Closing the window ends the event loop.
void apply_window_settings(QWidget& window, const WindowSettings& settings);

inline constexpr const char* MINIMUM_FLOOR_PROPERTY = "toolkitMinimumFloor";

// Raises the window's minimum height to what its content needs at the current width, never
// below the settings' minimum; the backend calls it after every render.
void fit_minimum_to_content(QWidget& window);

struct ToolkitSettings {
    // The first family that is installed and has a glyph wins, per character, so Latin and
    // Chinese both show on systems without "Microsoft YaHei".
    QStringList font_families{"Microsoft YaHei",    "WenQuanYi Micro Hei", "Noto Sans CJK SC",
                              "Source Han Sans SC", "PingFang SC",         "Droid Sans Fallback",
                              "sans-serif"};
    int font_pixel_size = 16;
};

// Must run before the QApplication exists: the program's own look does not follow the
// desktop's fonts, colours or dark mode.
void prepare_toolkit();

// The default font and the standard light look (Fusion with its own palette).
void apply_toolkit_settings(QApplication& application, const ToolkitSettings& settings = {});

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes per pixel, rows top to bottom
};

// Fails unless the buffer holds exactly width x height whole pixels.
std::expected<QIcon, std::string> icon_from_rgba(const RgbaImage& image);

}  // namespace toolkit::qt
