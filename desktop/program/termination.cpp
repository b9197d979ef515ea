#include "desktop/program/termination.hpp"

#include <QCoreApplication>
#include <QObject>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#endif

namespace skyloom {

#ifdef _WIN32

void quit_on_termination_signals(QObject&) {}

#else

namespace {

// A handler may only do async-signal-safe work: it writes one byte that the event loop reads.
int wake_fds[2] = {-1, -1};

void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

void quit_on_termination_signals(QObject& context) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake_fds) != 0) return;
    auto* notifier = new QSocketNotifier(wake_fds[0], QSocketNotifier::Read, &context);
    QObject::connect(notifier, &QSocketNotifier::activated, &context, [] {
        char drained[16];
        while (::read(wake_fds[0], drained, sizeof drained) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        struct sigaction inherited {};
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

#endif

}  // namespace skyloom
