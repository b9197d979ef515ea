#include "desktop/program/first_instance.hpp"

#include <QWidget>
#include <cstdlib>

#include "desktop/app/app.hpp"
#include "desktop/program/app_window.hpp"
#include "desktop/program/notice.hpp"
#include "desktop/program/termination.hpp"
#include "desktop/toolkit/qt/qt_first_frame.hpp"

namespace skyloom {

int run_first_instance(QApplication& application, SingleInstance& instance,
                       const std::expected<toolkit::qt::RgbaImage, std::string>& icon_pixels) {
    // Before App: a failed icon must not leave an update check running under the program's
    // exit, and the lock is given back on the way out.
    auto icon = builtin_icon(icon_pixels);
    if (!icon) {
        notice_fatal(icon.error());
        return EXIT_FAILURE;
    }
    App app = create_app(system_ui_languages);
    quit_on_termination_signals(application);
    toolkit::qt::Window<Message> window(app_program(app));
    toolkit::qt::apply_window_settings(window.widget(), main_window_settings(*icon));
    // Later starts are answered once the first frame is up: the socket's libraries are loaded
    // only then.
    toolkit::qt::after_first_frame(window.widget(), [&] { instance.serve(window.widget()); });
    window.widget().show();
    return application.exec() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace skyloom
