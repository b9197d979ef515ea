#pragma once

// The life of the program that holds its data folder: the built-in icon is checked, App made,
// the window shown and the event loop run until the window closes or a termination signal
// comes. App, and with it the agent, is gone when it returns.

#include <QApplication>
#include <expected>
#include <string>

#include "desktop/program/single_instance.hpp"
#include "desktop/toolkit/qt/qt_settings.hpp"

namespace skyloom {

// EXIT_SUCCESS after the window has closed, EXIT_FAILURE when the icon cannot be had (its text is
// written to standard error then, before anything of the program's own has started) or the
// event loop failed.
int run_first_instance(QApplication& application, SingleInstance& instance,
                       const std::expected<toolkit::qt::RgbaImage, std::string>& icon_pixels);

}  // namespace skyloom
