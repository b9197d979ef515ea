// The application's window: its identity on the desktop (on Wayland a window's app id is the
// desktop file name, and it must name the entry the package installs, or the desktop shows the
// window without that entry's name and icon), its size whatever it shows, its icon (the pixels
// built in are those of the icon the package installs) and its texts drawn with a glyph for
// every character.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QRawFont>
#include <QTextLayout>
#include <QWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/program/app_window.hpp"
#include "tests/texts/all_fields.hpp"

namespace {

TEST(AppWindow, TheApplicationIsNamedByTheDesktopEntryThePackageInstalls) {
    skyloom::apply_application_settings(*qApp);
    const std::string entry = QGuiApplication::desktopFileName().toStdString();
    EXPECT_EQ(entry, "example.skyloom.Skyloom");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(SKYLOOM_ASSETS_DIR) /
                                                 (entry + ".desktop")));
}

// A long server address, with break points or without, is cut at the edge of its box on the
// setup screen: it neither makes the window taller nor wider than 560 x 320.
TEST(AppWindow, ALongServerAddressKeepsTheWindowAtItsSize) {
    const std::string addresses[] = {
        "https://devices.eu-west-2.skyloom-cloud.example.com/tenants/acme-industrial/gateway/v2",
        "https://" + std::string(200, 'x') + ".example",
    };
    for (const auto& address : addresses) {
        for (skyloom::Lang lang : {skyloom::Lang::En, skyloom::Lang::Zh}) {
            SCOPED_TRACE(address.substr(0, 30));
            skyloom::App app;
            app.lang = lang;
            app.server_url = address;
            toolkit::qt::Window<skyloom::Message> window(skyloom::app_program(app));
            toolkit::qt::apply_window_settings(window.widget(),
                                               skyloom::main_window_settings(QIcon()));
            window.widget().show();
            QApplication::processEvents();
            EXPECT_EQ(window.widget().size(), QSize(560, 320));
            EXPECT_LE(window.widget().minimumSizeHint().height(), 320);
            EXPECT_LE(window.widget().minimumSizeHint().width(), 560);
        }
    }
}

// assets/icon.rgba is made from icon.png by scripts/icon-pixels.py; one changed without the
// other shows here.
TEST(AppWindow, TheBuiltInIconIsThePixelsOfTheInstalledPng) {
    const QImage png = QImage(QStringLiteral(SKYLOOM_ASSETS_DIR "/icon.png"))
                           .convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(png.size(), QSize(skyloom::BUILTIN_ICON_SIDE, skyloom::BUILTIN_ICON_SIDE));
    const auto built_in = skyloom::builtin_icon_pixels();
    ASSERT_TRUE(built_in) << built_in.error();
    ASSERT_EQ(built_in->width, png.width());
    ASSERT_EQ(built_in->height, png.height());
    const std::vector<std::uint8_t> expected(png.constBits(), png.constBits() + png.sizeInBytes());
    EXPECT_TRUE(built_in->pixels == expected);
    EXPECT_TRUE(skyloom::builtin_icon(built_in));
}

// No character of any text, in either language, is drawn as the missing-glyph box in the
// program's font. ⟳ and ⬇ are in none of the families asked for: the system's fallback draws
// them (on Windows Qt adds Segoe UI Emoji and Segoe UI Symbol, which Windows 10 and 11 have,
// after those families whatever the script; on Linux fontconfig's). Wine has neither font, so
// there they are boxes in the Chinese texts unless a font of that name is given to it, as the
// Windows stage does (scripts/test-windows.sh).
TEST(AppWindow, EveryTextHasAGlyphForEachOfItsCharacters) {
    for (skyloom::Lang lang : {skyloom::Lang::En, skyloom::Lang::Zh}) {
        for (skyloom::Field field : skyloom::ALL_FIELDS) {
            const std::string_view text = skyloom::texts(lang).*field;
            QTextLayout layout(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                               QApplication::font());
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            for (const QGlyphRun& run : layout.glyphRuns()) {
                EXPECT_FALSE(run.glyphIndexes().contains(0))
                    << text << " (in " << run.rawFont().familyName().toStdString() << ")";
            }
        }
    }
}

}  // namespace
