// The application's window: its identity on the desktop (on Wayland a window's app id is the
// desktop file name, and it must name the entry the package installs, or the desktop shows the
// window without that entry's name and icon), its size whatever it shows, and its icon: the pixels
// built in are those of the icon the package installs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/program/app_window.hpp"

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

}  // namespace
