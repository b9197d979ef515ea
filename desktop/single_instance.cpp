#include "desktop/single_instance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <string>
#include <system_error>

#include "launcher/platform.hpp"
#include "launcher/private_dirs.hpp"

namespace skyloom {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

QString qpath(const fs::path& path) {
    return QString::fromStdString(orvo::platform::to_utf8_lossy(path));
}

// A socket file in the data folder stays among the user's own files; a Unix socket path has
// room for 107 bytes, so a deeper folder and Windows (where the name is a pipe's) get a name
// hashed from the folder instead.
QString server_name_for(const fs::path& folder) {
#ifndef _WIN32
    const QString in_folder = qpath(folder / "skyloom.sock");
    if (in_folder.toUtf8().size() <= 100) return in_folder;
#endif
    const QByteArray digest =
        QCryptographicHash::hash(qpath(folder).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("skyloom-") + QString::fromLatin1(digest.left(32));
}

// The same folder named two ways must give one lock and one socket name.
fs::path resolved(const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    return ec ? folder : real;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

SingleInstance::SingleInstance(const fs::path& data_dir) {
    std::error_code ec;
    orvo::create_private_directories(data_dir, ec);
    folder_ = resolved(data_dir);
    server_name_ = server_name_for(folder_);
    lock_ = std::make_unique<QLockFile>(qpath(folder_ / "skyloom.lock"));
    // The window may stay open for weeks: a lock counts as stale only when its process is gone,
    // never because it is old.
    lock_->setStaleLockTime(0);
    // Any other failure (a folder that cannot be written) leaves this start running unguarded
    // rather than not at all.
    claim_ = std::async(std::launch::async, [lock = lock_.get()] {
        return !lock->tryLock(0) && lock->error() == QLockFile::LockFailedError;
    });
}

bool SingleInstance::is_first() {
    if (!held_elsewhere_) held_elsewhere_ = claim_.get();
    return !*held_elsewhere_;
}

int SingleInstance::hand_over(std::chrono::milliseconds patience) const {
    // The holder may be between taking the lock and listening, or still building its window:
    // keep knocking until it answers by closing the connection.
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        QLocalSocket socket;
        socket.connectToServer(server_name_);
        if (socket.waitForConnected(remaining_ms(deadline))) {
            if (socket.state() == QLocalSocket::UnconnectedState ||
                socket.waitForDisconnected(remaining_ms(deadline)))
                return 0;
        }
        QThread::msleep(100);
    }
    std::fprintf(stderr, "Error: Skyloom already runs for %s and does not answer\n",
                 orvo::platform::to_utf8_lossy(folder_).c_str());
    return 1;
}

void SingleInstance::serve(QWidget& window) {
    if (!is_first() || !lock_->isLocked()) return;
    // Holding the lock, any socket file left under this name is a dead program's.
    QLocalServer::removeServer(server_name_);
    server_ = std::make_unique<QLocalServer>();
    // The data folder is the user's own already; a name in the shared temporary folder is not.
    if (!QDir::isAbsolutePath(server_name_))
        server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_.get(), &QLocalServer::newConnection, &window, [this, &window] {
        while (QLocalSocket* caller = server_->nextPendingConnection()) {
            bring_to_front(window);
            // Closing tells the caller its request was carried out.
            caller->disconnectFromServer();
            caller->deleteLater();
        }
    });
    server_->listen(server_name_);
}

void bring_to_front(QWidget& window) {
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace skyloom
