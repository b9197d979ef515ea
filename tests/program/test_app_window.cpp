// The application's identity on the desktop: on Wayland a window's app id is the desktop file
// name, and it must name the entry the package installs, or the desktop shows the window
// without that entry's name and icon.

#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "desktop/program/app_window.hpp"

namespace {

TEST(AppWindow, TheApplicationIsNamedByTheDesktopEntryThePackageInstalls) {
    skyloom::apply_application_settings(*qApp);
    const std::string entry = QGuiApplication::desktopFileName().toStdString();
    EXPECT_EQ(entry, "example.skyloom.Skyloom");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(SKYLOOM_ASSETS_DIR) /
                                                 (entry + ".desktop")));
}

}  // namespace
