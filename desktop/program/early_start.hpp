#pragma once

// Work that Qt does on the GUI thread and waits for, begun early on threads of its own so that
// it is done, or on its way, when Qt needs it. Each future is ready once its work has ended;
// keep it until then.

#include <future>

namespace skyloom {

// Fontconfig's configuration: parsing its XML files is a third of what a bare window does
// before its first frame. Start it before the QApplication exists; Qt then finds it loaded.
std::future<void> load_font_configuration_early();

// The session-bus connection over which screen readers reach the window, which Qt's
// accessibility bridge opens, and waits for, when the first widget changes. Without a bus
// libdbus tries to start one, which takes a while: start it before the QApplication exists.
std::future<void> open_session_bus_early();

}  // namespace skyloom
