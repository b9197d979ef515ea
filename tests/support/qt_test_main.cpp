// GUI tests need one QApplication for the whole run, created before any widget, on the platform
// the build names (offscreen natively, so they need no display).

#include <gtest/gtest.h>

#include <QApplication>

#include "desktop/toolkit/qt/qt_settings.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", SKYLOOM_TEST_QPA_PLATFORM);
    toolkit::qt::prepare_toolkit();
    QApplication application(argc, argv);
    toolkit::qt::apply_toolkit_settings(application);
    return RUN_ALL_TESTS();
}
