#include "desktop/program/single_instance.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QWidget>
#include <cstdio>
#include <iterator>
#include <string>
#include <system_error>

#include "desktop/program/instance_channel.hpp"
#include "launcher/platform.hpp"
#include "launcher/private_dirs.hpp"
#ifdef _WIN32
#include <windows.h>
#else
#include "desktop/program/module_loader.hpp"
#endif

namespace skyloom {
namespace fs = std::filesystem;
namespace {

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

// What Qt takes for the application's name: the running executable's, up to its first dot.
QString executable_base_name() {
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (length == 0 || length >= std::size(buffer)) return {};
    return QFileInfo(QString::fromWCharArray(buffer, static_cast<qsizetype>(length))).baseName();
#else
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    return ec ? QString() : QFileInfo(qpath(executable)).baseName();
#endif
}

// The same folder named two ways must give one lock and one socket name.
fs::path resolved(const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    return ec ? folder : real;
}

}  // namespace

SingleInstance::SingleInstance(const fs::path& data_dir) {
    // The lock file records the program's name, which tells a live holder from a process that
    // only reuses a dead one's id. Qt learns that name when the application object is made; a
    // lock claimed before then names the running executable the same way.
    if (QCoreApplication::applicationName().isEmpty())
        QCoreApplication::setApplicationName(executable_base_name());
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
    const std::string folder = orvo::platform::to_utf8_lossy(folder_);
    const auto channel = instance_channel();
    if (!channel) {
        std::fprintf(stderr,
                     "Error: Skyloom already runs for %s and cannot be asked to show itself: %s\n",
                     folder.c_str(), channel.error().c_str());
        return 1;
    }
    if ((*channel)->knock(server_name_, patience)) return 0;
    std::fprintf(stderr, "Error: Skyloom already runs for %s and does not answer\n", folder.c_str());
    return 1;
}

void SingleInstance::serve(QWidget& window) {
    if (!is_first() || !lock_->isLocked()) return;
    const auto channel = instance_channel();
    if (!channel) {
        std::fprintf(stderr, "Warning: later starts cannot reach this window: %s\n",
                     channel.error().c_str());
        return;
    }
    // The data folder is the user's own already; a name in the shared temporary folder is not.
    // Holding the lock, any socket file left under this name is a dead program's.
    server_ = (*channel)->listen(server_name_, !QDir::isAbsolutePath(server_name_), &window,
                                 [&window] { bring_to_front(window); });
}


void bring_to_front(QWidget& window) {
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

std::expected<const InstanceChannel*, std::string> instance_channel() {
#ifdef _WIN32
    // Windows builds keep the channel inside the program.
    return skyloom_instance_channel();
#else
    static const auto loaded = load_module<InstanceChannel>(
        INSTANCE_MODULE_FILE, "skyloom_instance_channel", "the instance module");
    return loaded;
#endif
}

}  // namespace skyloom
