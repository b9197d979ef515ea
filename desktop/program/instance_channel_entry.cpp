// The module's side of the instance channel: QLocalSocket and QLocalServer behind a table.

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>
#include <system_error>

#include "desktop/program/instance_channel.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Listening = std::expected<std::unique_ptr<QObject>, std::string>;
using Bound = std::expected<void, std::string>;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

#ifdef _WIN32

bool is_ours(const QString&) {
    return true;
}

// A pipe's name: Qt gives it an access list for this user alone.
Bound bind_and_listen(QLocalServer& server, const QString& name) {
    QLocalServer::removeServer(name);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(name)) return std::unexpected(server.errorString().toStdString());
    return {};
}

#else

std::string os_error() {
    return std::error_code(errno, std::system_category()).message();
}

// Anything else at the name (a link, a FIFO, another user's socket) was not made by this
// program, and what answers there is not it.
bool is_ours(const QString& name) {
    struct stat info {};
    return ::lstat(QFile::encodeName(name).constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_uid == ::geteuid();
}

// Bound here rather than by Qt, so that a link at the name is replaced, never followed, and the
// socket is owner-only whatever the umask. The folder is one no other user can write, so nobody
// else can reach the name between the bind and the chmod.
Bound bind_and_listen(QLocalServer& server, const QString& name) {
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return std::unexpected("the name is too long for a socket");
    std::copy(path.begin(), path.end(), address.sun_path);
    // Holding the folder's lock, a socket or link under this name is a dead program's.
    struct stat seen {};
    if (::lstat(path.constData(), &seen) == 0 && (S_ISSOCK(seen.st_mode) || S_ISLNK(seen.st_mode)))
        ::unlink(path.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_error());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.constData(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const std::string error = os_error();
        ::close(fd);
        return std::unexpected(error);
    }
    if (!server.listen(fd)) {
        ::close(fd);
        return std::unexpected(server.errorString().toStdString());
    }
    return {};
}

#endif

// Waits on a connected socket for the holder's confirmation; a close without it is a holder that
// is ending.
skyloom::Knock await_confirmation(QLocalSocket& socket, Clock::time_point deadline) {
    while (socket.bytesAvailable() < 1) {
        if (socket.state() != QLocalSocket::ConnectedState) return skyloom::Knock::Declined;
        if (!socket.waitForReadyRead(remaining_ms(deadline))) {
            if (socket.state() != QLocalSocket::ConnectedState) return skyloom::Knock::Declined;
            return skyloom::Knock::Unanswered;
        }
    }
    char byte = 0;
    return socket.getChar(&byte) && byte == skyloom::KNOCK_CONFIRMATION ? skyloom::Knock::Shown
                                                                        : skyloom::Knock::Declined;
}

skyloom::Knock knock(const QString& name, std::chrono::milliseconds patience) {
    // The holder may be between taking the lock and listening, or still building its window:
    // keep knocking until it answers.
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        if (is_ours(name)) {
            QLocalSocket socket;
            socket.connectToServer(name);
            if (socket.waitForConnected(remaining_ms(deadline)))
                return await_confirmation(socket, deadline);
            // Nobody listens on it: a program that ended, or one not yet listening.
            if (socket.error() == QLocalSocket::ConnectionRefusedError)
                return skyloom::Knock::Declined;
        }
        QThread::msleep(100);
    }
    return skyloom::Knock::Unanswered;
}

Listening listen(const QString& name, QObject* context, std::function<void()> on_call) {
    auto server = std::make_unique<QLocalServer>();
    QLocalServer* raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, context, [raw, on_call] {
        while (QLocalSocket* caller = raw->nextPendingConnection()) {
            on_call();
            // Written out now: the socket is deleted before the event loop would write it.
            caller->putChar(skyloom::KNOCK_CONFIRMATION);
            caller->flush();
            caller->disconnectFromServer();
            caller->deleteLater();
        }
    });
    if (auto bound = bind_and_listen(*server, name); !bound) return std::unexpected(bound.error());
    return server;
}

constexpr skyloom::InstanceChannel TABLE{.knock = knock, .listen = listen};

}  // namespace

extern "C" Q_DECL_EXPORT const skyloom::InstanceChannel* skyloom_instance_channel() {
    return &TABLE;
}
