// The program's entry: the built-in icon, the toolkit, the one window, then the event loop
// until the window is closed. Arguments are ignored, by Qt too.

#include <QApplication>
#include <QThread>
#include <QWidget>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "desktop/app/app.hpp"
#include "desktop/program/app_window.hpp"
#include "desktop/program/early_start.hpp"
#include "desktop/program/single_instance.hpp"
#include "desktop/program/termination.hpp"
#include "desktop/toolkit/qt_first_frame.hpp"
#include "launcher/paths.hpp"

namespace {

// Qt ends the process from inside QApplication when no platform can be started (for example
// without a display). We turn that into the program's own failure instead of an abort.
std::string last_qt_warning;
QtMessageHandler previous_handler = nullptr;

void startup_message_handler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (type == QtFatalMsg) {
        const std::string reason = last_qt_warning.empty() ? message.toStdString() : last_qt_warning;
        std::fprintf(stderr, "Error: %s\nError: %s\n", reason.c_str(),
                     message.toStdString().c_str());
        std::_Exit(1);
    }
    if (type == QtWarningMsg || type == QtCriticalMsg) last_qt_warning = message.toStdString();
    if (previous_handler) previous_handler(type, context, message);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // Qt takes the first thread that asks for its thread data as the main thread, and the
    // threads started below make Qt objects of their own: this one asks first.
    QThread::currentThread();
    // Claimed while Qt starts up, and settled before anything reads the data folder: a second
    // start only shows the first one's window.
    skyloom::SingleInstance instance(orvo::data_dir());
    auto fonts = skyloom::load_font_configuration_early();
    auto session_bus = skyloom::open_session_bus_early();

    previous_handler = qInstallMessageHandler(startup_message_handler);
    toolkit::qt::prepare_toolkit();
    // The program takes no arguments, but Qt would take -platform, -style, -stylesheet or
    // -reverse from them and change the program: it is given the program's name alone.
    char fallback_name[] = "skyloom";
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
    QApplication application(qt_argc, qt_argv);
    qInstallMessageHandler(previous_handler);

    skyloom::apply_application_settings(application);
    if (!instance.is_first()) return instance.hand_over();

    // The icon is decoded on the second core while the window is built.
    auto pixels = std::async(std::launch::async, skyloom::decode_builtin_icon);
    skyloom::App app = skyloom::create_app(skyloom::system_ui_languages);
    skyloom::quit_on_termination_signals(application);
    int status = 0;
    {
        toolkit::qt::Window<skyloom::Message> window(skyloom::app_program(app));
        auto icon = skyloom::builtin_icon(pixels.get());
        if (!icon) fatal(icon.error());
        toolkit::qt::apply_window_settings(window.widget(), skyloom::main_window_settings(*icon));
        // Later starts are answered once the first frame is up: the socket's libraries are
        // loaded only then.
        toolkit::qt::after_first_frame(window.widget(), [&] { instance.serve(window.widget()); });
        window.widget().show();
        status = application.exec();
    }
    return status == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
