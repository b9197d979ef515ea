// The program's entry: the toolkit, the one window, then the event loop until the window is
// closed. Arguments are ignored, by Qt too.

#include <QApplication>
#include <QThread>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "desktop/app/tasks.hpp"
#include "desktop/program/app_window.hpp"
#include "desktop/program/early_start.hpp"
#include "desktop/program/first_instance.hpp"
#include "desktop/program/notice.hpp"
#include "desktop/program/single_instance.hpp"
#include "desktop/toolkit/qt/qt_settings.hpp"
#include "launcher/data/paths.hpp"

namespace {

// Qt ends the process from inside QApplication when no platform can be started (for example
// without a display). We turn that into the program's own failure instead of an abort. The
// threads started early make Qt objects too, so warnings come from several threads.
std::mutex last_qt_warning_mutex;
std::string last_qt_warning;
QtMessageHandler previous_handler = nullptr;

void startup_message_handler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (type == QtFatalMsg) {
        std::string reason = message.toStdString();
        {
            std::lock_guard lock(last_qt_warning_mutex);
            if (!last_qt_warning.empty()) reason = last_qt_warning;
        }
        skyloom::notice_fatal("Error: " + reason + "\nError: " + message.toStdString());
        std::_Exit(1);
    }
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        std::lock_guard lock(last_qt_warning_mutex);
        last_qt_warning = message.toStdString();
    }
    if (previous_handler) previous_handler(type, context, message);
}

// Waits, when it goes, for work begun early that uses Qt: declared after the QApplication, so
// that work never outlives it.
class AwaitBeforeQtEnds {
  public:
    explicit AwaitBeforeQtEnds(std::future<void>& work) : work_(work) {}
    AwaitBeforeQtEnds(const AwaitBeforeQtEnds&) = delete;
    AwaitBeforeQtEnds& operator=(const AwaitBeforeQtEnds&) = delete;
    ~AwaitBeforeQtEnds() {
        if (work_.valid()) work_.wait();
    }

  private:
    std::future<void>& work_;
};

// Everything the program holds (the lock, Qt, the window, App and the agent) is gone when this
// returns.
int run(char* program_name) {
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
    int qt_argc = 1;
    char* qt_argv[] = {program_name, nullptr};
    QApplication application(qt_argc, qt_argv);
    qInstallMessageHandler(previous_handler);
    AwaitBeforeQtEnds bus_opened(session_bus);

    skyloom::apply_application_settings(application);
    if (!instance.is_first()) {
        if (auto status = instance.hand_over()) return *status;
    }
    // Checked before anything of the program's own starts.
    return skyloom::run_first_instance(application, instance, skyloom::builtin_icon_pixels());
}

}  // namespace

int main(int argc, char** argv) {
    char fallback_name[] = "skyloom";
    const int status = run(argc > 0 && argv[0] ? argv[0] : fallback_name);
    // A task may still be inside libcurl or OpenSSL (a download the window was closed on), and
    // their exit handlers must not run under it: then the process ends without them, as the
    // task would have been cut off anyway, with only what stdio holds written out.
    if (skyloom::tasks_running() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
