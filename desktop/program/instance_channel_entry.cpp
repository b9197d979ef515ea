// The module's side of the instance channel: QLocalSocket and QLocalServer behind a table.

#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "desktop/program/instance_channel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

bool knock(const QString& name, std::chrono::milliseconds patience) {
    // The holder may be between taking the lock and listening, or still building its window:
    // keep knocking until it answers by closing the connection.
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(remaining_ms(deadline))) {
            if (socket.state() == QLocalSocket::UnconnectedState ||
                socket.waitForDisconnected(remaining_ms(deadline)))
                return true;
        }
        QThread::msleep(100);
    }
    return false;
}

std::unique_ptr<QObject> listen(const QString& name, bool user_only, QObject* context,
                                std::function<void()> on_call) {
    QLocalServer::removeServer(name);
    auto server = std::make_unique<QLocalServer>();
    if (user_only) server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer* raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, context, [raw, on_call] {
        while (QLocalSocket* caller = raw->nextPendingConnection()) {
            on_call();
            caller->disconnectFromServer();
            caller->deleteLater();
        }
    });
    if (!server->listen(name)) return nullptr;
    return server;
}

constexpr skyloom::InstanceChannel TABLE{.knock = knock, .listen = listen};

}  // namespace

extern "C" __attribute__((visibility("default"))) const skyloom::InstanceChannel*
skyloom_instance_channel() {
    return &TABLE;
}
